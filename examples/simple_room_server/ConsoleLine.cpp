#include "ConsoleLine.h"

#include <cstring>

bool gatherCommandLine(Stream& console, char* command) {
  size_t held = 0;
  return gatherCommandLine(console, command, held);
}

bool gatherCommandLine(Stream& console, char* command, size_t& held) {
  size_t len = strlen(command);
  // The echo goes out in one write: a long paste costs one write per line, not one per character.
  uint8_t echo[2 * COMMAND_BUF_LEN];
  size_t echoed = 0;
  while (len < COMMAND_BUF_LEN - 1 && echoed < sizeof(echo) && console.available() > 0) {
    int c = console.read();
    if (c < 0) break;
    bool was_held = held > 0;
    if (was_held) held--;
    if (c != '\n') {
      command[len++] = static_cast<char>(c);
      command[len] = 0;
    }
    echo[echoed++] = static_cast<uint8_t>(c);
    if (was_held && c == '\r') {
      // The line feed of a CR LF goes with its line, echoed before the reply as when lines are typed.
      if (echoed < sizeof(echo) && console.available() > 0 && console.peek() == '\n') {
        console.read();
        if (held > 0) held--;
        echo[echoed++] = '\n';
      }
      break;
    }
  }
  if (echoed > 0) console.write(echo, echoed);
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
