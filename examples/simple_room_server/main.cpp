// The room server program: its global objects, start-up and the main loop.

#include <Arduino.h>
#include <Identity.h>
#include <Utils.h>
#include <helpers/ArduinoHelpers.h>
#include <helpers/portduino/PortduinoMeshFS.h>
#include <helpers/portduino/PortduinoRTCClock.h>
#include <helpers/portduino/RadioNewIdentity.h>

#include "ConsoleLine.h"

#include <unistd.h>

#include <OrreryBoard.h>
#include <console/SimConsole.h>
#include <console/console_command.h>
#include <radio/portduino/NativeRadioBackend.h>
#include <target.h>

namespace {

constexpr int MAX_IDENTITY_RETRIES = 10;

mesh::LocalIdentity self_id;

// A first public-key byte of 0x00 or 0xFF is unfit for a node hash.
bool unfitHash(const mesh::LocalIdentity& id) {
  return id.pub_key[0] == 0x00 || id.pub_key[0] == 0xFF;
}

// Runs one console command line: typed lines and framed requests both come here.
void handleConsoleCommand(const char* line, char* reply) {
  (void)line;
  reply[0] = 0; // no command interpreter yet: nothing to report
}

} // namespace

SimConsole SimSerialPort;
OrreryBoard board;
WholeFrameHal hal(SPI, SPISettings(LORA_SPI_CLOCK_HZ, MSBFIRST, SPI_MODE0));
CustomSX1262 radio(new Module(&hal, P_LORA_NSS, P_LORA_DIO_1, P_LORA_RESET, P_LORA_BUSY));
CustomSX1262Wrapper radio_driver(radio, board);
PortduinoMeshFS MeshFS;
PortduinoRTCClock rtc_clock;
StdRNG fast_rng;
mesh::MillisecondClock* ms_clock = nullptr;
char command[COMMAND_BUF_LEN];

void portduinoSetup() {
  native_radio_backend_init();
}

// Nothing more runs: the process stays alive doing nothing.
[[noreturn]] void halt() {
  for (;;) pause();
}

void setup() {
  SimSerialPort.begin(115200);
  delay(1000);
  board.begin();

  if (!radio_init()) halt();
  fast_rng.begin(radio_driver.getRngSeed());
  ms_clock = new ArduinoMillis();
  MeshFS.begin();

  self_id = radio_new_identity();
  for (int retries = 0; retries < MAX_IDENTITY_RETRIES && unfitHash(self_id); retries++) {
    self_id = radio_new_identity();
  }

  SimSerialPort.print("Room ID: ");
  mesh::Utils::printHex(SimSerialPort, self_id.pub_key, PUB_KEY_SIZE);
  SimSerialPort.println();
  command[0] = 0;
}

void loop() {
  if (gatherCommandLine(SimSerialPort, command)) {
    char reply[REPLY_BUF_LEN];
    handleConsoleCommand(command, reply);
    printCommandReply(SimSerialPort, reply);
    command[0] = 0;
  }
  rtc_clock.tick();
  board.idle(5000); // until the node's timers say when they are due
}

bool simConsoleCommand(const char* line, char* reply) {
  handleConsoleCommand(line, reply);
  return true;
}
