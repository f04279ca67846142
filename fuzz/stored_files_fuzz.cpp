// Each stored file at start: /prefs.json, /com_prefs, /regions2, /s_contacts, the room's own
// /room_prefs.json, /posts and /replay_guard, and the identity, each present or not with any bytes, read by a
// starting room server. The node starts with bounded state, answers, and what it then saves reads back at the
// next start into the very same file.
//
// stored_files_fuzz keeps the files in memory (a tmpfs below /dev/shm): the node's code is the same,
// without the disk's cost of creating, syncing, renaming and deleting files. stored_files_disk_fuzz,
// built from this file with STORED_FILES_ON_DISK, keeps them in the temporary directory (TMPDIR) as
// it is, on a disk, for what only a disk does.

#include "MemoryFiles.h"
#include "RoomHarness.h"

#include <helpers/IdentityStore.h>

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

using namespace room_test;

namespace {

const char* const FILES[] = {"/prefs.json",      "/com_prefs", "/regions2",     "/s_contacts",
                             "/room_prefs.json", "/posts",     "/replay_guard", "/identity/_main.id"};
constexpr size_t NUM_FILES = sizeof(FILES) / sizeof(FILES[0]);

struct Shared {
  testkit::TempDir files{"stored-files"};
  sim::SimClock clock;
  sim::SimAir air{clock};
  sim::SimRadio& radio = air.addRadio();
  mesh::LocalIdentity fallback = identityWithHash(0x5A);
  Shared() {
    air.keepHistory(false);
    PortduinoFS.impl()->mountpoint(files.path.c_str());
  }
};

Shared* shared_files = nullptr;

Shared& shared() {
  if (!shared_files) {
    shared_files = new Shared();
    std::atexit([] { delete shared_files; }); // the file tree goes with it
  }
  return *shared_files;
}

// One start of the node on the files as they are, as the program starts it.
struct Start {
  FakeBoard board;
  FakeNodeRadio node_radio;
  SensorManager sensors;
  StringPrint console;
  sim::SimRNG rng{0xBEEF};
  FollowingRTC rtc{shared().clock, WALL_CLOCK_START};
  SimpleMeshTables tables;
  PortduinoMeshFS fs;
  MyMesh mesh{board, shared().radio, shared().clock, rng, rtc, tables, node_radio, sensors, console};

  Start() {
    fs.begin();
    IdentityStore store(fs, "/identity");
    if (store.loadOrSetAside("_main", mesh.self_id) != IdentityStore::ID_LOADED)
      mesh.self_id = shared().fallback;
    mesh.begin(&fs);
  }
  std::string command(const char* text) {
    char line[64];
    strncpy(line, text, sizeof(line) - 1);
    line[sizeof(line) - 1] = 0;
    char reply[REPLY_BUFFER_SIZE + 16];
    memset(reply, 0x7E, sizeof(reply));
    mesh.handleCommand(0, line, reply);
    for (size_t i = REPLY_BUFFER_SIZE; i < sizeof(reply); i++)
      if (reply[i] != 0x7E) abort();
    if (memchr(reply, 0, REPLY_BUFFER_SIZE) == nullptr) abort();
    return reply;
  }
};

std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
#ifndef STORED_FILES_ON_DISK
  keepFilesInMemory("stored_files_fuzz");
#endif
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Shared& s = shared();
  std::filesystem::remove_all(s.files.path);
  std::filesystem::create_directories(s.files.path + "/identity");
  FuzzedDataProvider in(data, size);
  for (const char* name : FILES) {
    if (!in.ConsumeBool()) continue;
    const bool last = name == FILES[NUM_FILES - 1];
    std::string bytes = last ? in.ConsumeRemainingBytesAsString() : in.ConsumeRandomLengthString(600);
    std::ofstream(s.files.path + name, std::ios::binary) << bytes;
  }

  std::string saved;
  {
    Start first;
    if (first.mesh.getACL().getNumClients() < 0 || first.mesh.getACL().getNumClients() > MAX_CLIENTS) abort();
    if (first.mesh.getRegionMap().getCount() > MAX_REGION_ENTRIES) abort();
    for (const char* q : {"ver", "get name", "get radio", "get af", "get freq", "get lat", "region"})
      first.command(q);
    first.mesh.loop();
    first.command("powersaving off"); // saves the preferences
    saved = readFile(s.files.path + "/prefs.json");
  }
  Start second;
  second.command("powersaving off");
  const std::string again = readFile(s.files.path + "/prefs.json");
  if (again != saved) { // a save reads back as saved
    fprintf(stderr, "saved:   %s\nread back and saved again: %s\n", saved.c_str(), again.c_str());
    abort();
  }
  return 0;
}
