// Console bytes into a room server: typed text of any bytes, framed requests whole, cut short,
// oversized or interleaved with text, and new clients in between. Every reply stays within its
// buffer, typed and framed alike, and no typed line outgrows the line buffer.

#include "ConsoleLine.h"
#include "MemoryFiles.h"
#include "RoomHarness.h"

#include <console/SimConsole.h>
#include <fuzzer/FuzzedDataProvider.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

using namespace room_test;

namespace {

constexpr uint8_t GUARD = 0x7E;

struct Room {
  sim::SimClock clock;
  sim::SimAir air{clock};
  RoomServer server{air};
  Room() { server.start(); }
};

Room* shared_room = nullptr;

Room& sharedRoom() {
  if (!shared_room) {
    shared_room = new Room();
    std::atexit([] { delete shared_room; }); // its file tree goes with it
  }
  return *shared_room;
}

// Runs a command with guard bytes after the reply buffer, which must stay untouched.
void runChecked(char* line, char* reply) {
  char guarded[REPLY_BUFFER_SIZE + 32];
  memset(guarded, GUARD, sizeof(guarded));
  guarded[0] = 0;
  sharedRoom().server.mesh.handleCommand(0, line, guarded);
  if (memchr(guarded, 0, REPLY_BUFFER_SIZE) == nullptr) abort();
  for (size_t i = REPLY_BUFFER_SIZE; i < sizeof(guarded); i++) {
    if (uint8_t(guarded[i]) != GUARD) abort();
  }
  if (reply) memcpy(reply, guarded, REPLY_BUFFER_SIZE);
}

// A framed request runs like a typed line, with the same room for its reply.
bool runFramed(const char* line, char* reply) {
  static char buf[SimConsole::MAX_COMMAND + 1];
  strncpy(buf, line, sizeof(buf) - 1);
  buf[sizeof(buf) - 1] = 0;
  char node_reply[REPLY_BUFFER_SIZE];
  runChecked(buf, node_reply);
  if (strlen(node_reply) > SimConsole::MAX_REPLY) abort();
  memcpy(reply, node_reply, strlen(node_reply) + 1);
  return true;
}

// The console, its output dropped.
class CheckedConsole : public SimConsole {
 public:
  CheckedConsole() : SimConsole(-1, open("/dev/null", O_WRONLY | O_CLOEXEC)) {}
};

CheckedConsole& console() {
  static CheckedConsole* c = [] {
    auto* con = new CheckedConsole();
    con->setExecutor(runFramed);
    con->begin(115200);
    return con;
  }();
  return *c;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  keepFilesInMemory("console_fuzz");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  sharedRoom();
  CheckedConsole& con = console();
  static char command[COMMAND_BUF_LEN];
  FuzzedDataProvider in(data, size);
  while (in.remaining_bytes() > 0) {
    std::vector<uint8_t> chunk = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(1, 600));
    con.received(chunk.data(), chunk.size());
    // The main loop: lines complete as they come, each run with the reply checked.
    for (int pass = 0; pass < 64 && con.available() > 0; pass++) {
      if (gatherCommandLine(con, command)) {
        char reply[REPLY_BUFFER_SIZE];
        runChecked(command, reply);
        printCommandReply(con, reply);
        command[0] = 0;
      }
    }
    if (strlen(command) >= COMMAND_BUF_LEN) abort();
  }
  // What this input left unfinished is not the next one's.
  command[0] = 0;
  con.pump();
  return 0;
}
