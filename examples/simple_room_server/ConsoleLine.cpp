#include "ConsoleLine.h"

#include <cstring>

bool gatherCommandLine(Stream& console, char* command) {
  size_t len = strlen(command);
  while (len < COMMAND_BUF_LEN - 1 && console.available() > 0) {
    int c = console.read();
    if (c < 0) break;
    if (c != '\n') {
      command[len++] = static_cast<char>(c);
      command[len] = 0;
    }
    console.write(static_cast<uint8_t>(c));
  }
  if (len == 0) return false;
  if (command[len - 1] == '\r') {
    command[len - 1] = 0;
    return true;
  }
  return len == COMMAND_BUF_LEN - 1; // a full buffer runs as it is
}

void printCommandReply(Print& console, const char* reply) {
  if (reply[0] == 0) return;
  console.print("  -> ");
  console.print(reply);
  console.println();
}
