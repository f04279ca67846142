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

#include <unistd.h>

#include <OrreryBoard.h>
#include <console/SimConsole.h>
#include <NativeRadioBackend.h>
#include <target.h>

namespace {

constexpr int MAX_IDENTITY_RETRIES = 10;
constexpr uint32_t FIRST_ADVERT_DELAY_MILLIS = 16000;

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

void portduinoSetup() {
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
  the_mesh.sendSelfAdvertisement(FIRST_ADVERT_DELAY_MILLIS, false);
  board.onBootComplete();
}

void loop() {
  if (SimSerialPort.newClient()) command[0] = 0; // what an earlier client typed is not this one's
  if (gatherCommandLine(SimSerialPort, command)) {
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
