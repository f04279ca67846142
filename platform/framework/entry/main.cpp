// The process entry: prepares the host side, then runs the program's start-up and its main loop.

#include "Arduino.h"
#include "PortduinoEntry.h"

int main(int argc, char** argv) {
  int status = portduinoStart(argc, argv);
  if (status >= 0) return status;
  portduinoSetup();
  setup();
  for (;;) portduinoPass(loop);
}
