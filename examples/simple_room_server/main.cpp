// The room server program: its global objects, start-up and the main loop.

#include <Arduino.h>
#include <Identity.h>
#include <Utils.h>
#include <helpers/ArduinoHelpers.h>
#include <helpers/IdentityStore.h>
#include <helpers/SensorManager.h>
#include <helpers/SimpleMeshTables.h>
#include <helpers/TxtDataHelpers.h>
#include <helpers/portduino/PortduinoMeshFS.h>
#include <helpers/portduino/PortduinoRTCClock.h>
#include <helpers/portduino/RadioNewIdentity.h>

#include "ConsoleLine.h"
#include "MyMesh.h"
#include "NodeRadio.h"

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include <BuildInfo.h>
#include <OrreryBoard.h>
#include <PortduinoEntry.h>
#include <console/SimConsole.h>
#include <NativeRadioBackend.h>
#include <NodeEnvironment.h>
#include <target.h>

namespace {

constexpr int MAX_IDENTITY_RETRIES = 10;
constexpr uint32_t FIRST_ADVERT_DELAY_MILLIS = 16000;

// Standard error, where the event log goes; each line arrives in one write.
class StderrPrint : public Print {
 public:
  size_t write(uint8_t c) override { return write(&c, 1); }
  size_t write(const uint8_t* buf, size_t len) override {
    ssize_t n = ::write(STDERR_FILENO, buf, len);
    return n > 0 ? size_t(n) : 0;
  }
  using Print::write;
};

StderrPrint event_out;

// A first public-key byte of 0x00 or 0xFF is unfit for a node hash.
bool unfitHash(const mesh::LocalIdentity& id) {
  return id.pub_key[0] == 0x00 || id.pub_key[0] == 0xFF;
}

} // namespace

SimConsole SimSerialPort;
OrreryBoard board;
WholeFrameHal hal(SPI, SPISettings(LORA_SPI_CLOCK_HZ, MSBFIRST, SPI_MODE0));
CustomSX1262 radio(new Module(&hal, P_LORA_NSS, P_LORA_DIO_1, P_LORA_RESET, P_LORA_BUSY));
CustomSX1262Wrapper radio_driver(radio, board);
PortduinoRTCClock rtc_clock;
SensorManager sensors;
PortduinoMeshFS MeshFS;
StdRNG fast_rng;
SimpleMeshTables tables;
mesh::MillisecondClock* ms_clock = new ArduinoMillis();
// The radio's settings and counters as the node reaches them.
WrapperNodeRadio<CustomSX1262Wrapper> node_radio(radio_driver);
MyMesh the_mesh(board, radio_driver, *ms_clock, fast_rng, rtc_clock, tables, node_radio, sensors,
                SimSerialPort);
char command[COMMAND_BUF_LEN];

namespace {

// The stored identity, or a fresh one that is then stored (unless an unreadable file is in the way).
void loadOrCreateIdentity() {
  IdentityStore store(MeshFS, "/identity");
  IdentityStore::LoadResult result = store.loadOrSetAside("_main", the_mesh.self_id);
  if (result == IdentityStore::ID_LOADED) return;
  the_mesh.self_id = radio_new_identity();
  for (int retries = 0; retries < MAX_IDENTITY_RETRIES && unfitHash(the_mesh.self_id); retries++) {
    the_mesh.self_id = radio_new_identity();
  }
  if (result != IdentityStore::ID_UNREADABLE) store.save("_main", the_mesh.self_id);
}

// A framed request runs like a typed line, with the same room for its reply.
bool runFramedCommand(const char* line, char* reply) {
  static char buf[SimConsole::MAX_COMMAND + 1];
  StrHelper::strncpy(buf, line, sizeof(buf));
  char node_reply[REPLY_BUF_LEN];
  node_reply[0] = 0;
  the_mesh.handleCommand(0, buf, node_reply);
  StrHelper::strncpy(reply, node_reply, SimConsole::MAX_REPLY + 1);
  return true;
}

} // namespace

// What --help tells after the options: every environment variable from the node's table, then the
// outputs and the exit statuses.
namespace {
const char* helpText() {
  static char text[2048];
  size_t n = size_t(snprintf(text, sizeof(text), "\nEnvironment:\n"));
  n += node_env::writeHelp(text + n, sizeof(text) - n);
  snprintf(text + n, sizeof(text) - n,
           "\n"
           "Standard output is the console; standard error carries the event log and start errors.\n"
           "Exit status: 0 after --help or --version, 1 start failed (directory in use, bad\n"
           "%s or %s, medium not answering), 64 bad option.\n",
           node_env::NODE_ID.name, node_env::EVENT_LOG.name);
  return text;
}
} // namespace

PortduinoProgramInfo program_info("Varnholt: " VARNHOLT_FIRMWARE_VERSION, helpText());

void portduinoSetup() {
  // A level that is misspelt is refused rather than taken for another.
  const char* level_text = node_env::value(node_env::EVENT_LOG);
  EventLog::Level level = EventLog::EVENTS;
  if (!EventLog::parseLevel(level_text, level)) {
    fprintf(stderr, "%s=%s is not a level: use %s\n", node_env::EVENT_LOG.name, level_text,
            node_env::EVENT_LOG.accepts);
    exit(1);
  }
  the_mesh.events().setOutput(&event_out, level);
  native_radio_backend_init();
}

// Nothing more runs: the process stays alive doing nothing.
[[noreturn]] void halt() {
  for (;;) pause();
}

void setup() {
  SimSerialPort.setExecutor(runFramedCommand);
  SimSerialPort.begin(115200);
  delay(1000);
  board.begin();

  if (!radio_init(radio)) halt();
  fast_rng.begin(radio_driver.getRngSeed());
  MeshFS.begin();
  loadOrCreateIdentity();

  SimSerialPort.print("Room ID: ");
  mesh::Utils::printHex(SimSerialPort, the_mesh.self_id.pub_key, PUB_KEY_SIZE);
  SimSerialPort.println();
  command[0] = 0;

  sensors.begin();
  the_mesh.begin(&MeshFS);
  const char* ether = node_env::raw(node_env::ETHER);
  bool alone = ether == nullptr || ether[0] == 0;
  the_mesh.logStart(MeshFS.root(), node_env::value(node_env::NODE_ID),
                    alone ? nullptr : node_env::value(node_env::BIND_ADDR), alone ? nullptr : ether);
  the_mesh.sendSelfAdvertisement(FIRST_ADVERT_DELAY_MILLIS, false);
  board.onBootComplete();
}

namespace {
bool console_read = false;
size_t console_held = 0; // bytes that arrived before the console was first read, not yet taken
} // namespace

void loop() {
  if (SimSerialPort.newClient()) {
    command[0] = 0; // what an earlier client typed is not this one's
    console_held = 0;
  }
  if (!console_read) {
    // What came during start-up is kept and runs line by line; from here on the console is read as
    // it arrives, and lines that arrive together run as one.
    console_read = true;
    console_held = size_t(SimSerialPort.available());
    the_mesh.events().log(EventLog::EVENTS, "ready: console open, lines sent before this run one by one; "
                                            "from now on lines that arrive together run as one");
  }
  if (gatherCommandLine(SimSerialPort, command, console_held)) {
    char reply[REPLY_BUF_LEN];
    reply[0] = 0;
    the_mesh.handleCommand(0, command, reply);
    printCommandReply(SimSerialPort, reply);
    command[0] = 0;
  }
  the_mesh.loop();
  sensors.loop();
  rtc_clock.tick();
  // Console input still waiting is handled on the next pass at once, not after the idle wait.
  board.idle(SimSerialPort.available() > 0 ? 0 : static_cast<uint32_t>(the_mesh.millisUntilDue(5000)));
}
