#pragma once
// An interpreter wired to fakes: run a command as the console (timestamp 0) or as a remote
// administrator and read the reply.

#include <helpers/ClientACL.h>
#include <helpers/CommonCLI.h>
#include <helpers/TxtDataHelpers.h>

#include <string>

#include "AdminTestSupport.h"

struct CliRig {
  TestBoard board;
  TestRTC rtc;
  TestSensors sensors;
  TestCallbacks node;
  TransportKeyStore keys;
  RegionMap regions{keys};
  ClientACL acl;
  NodePrefs prefs;
  CommonCLI cli{board, rtc, sensors, regions, acl, &prefs, &node};

  CliRig() { prefs.setRoomServerDefaults(); }

  // The reply to a command given within reply_size bytes of reply space.
  std::string run(uint32_t ts, const std::string& command, size_t reply_size = CommonCLI::REPLY_SIZE) {
    std::string cmd = command;
    cmd.push_back(0);
    char reply[CommonCLI::REPLY_SIZE + 8];
    memset(reply, '#', sizeof(reply));
    cli.handleCommand(ts, &cmd[0], reply, reply_size);
    // Nothing is written past the room given.
    for (size_t i = reply_size; i < sizeof(reply); i++) EXPECT_EQ(reply[i], '#') << command;
    return std::string(reply, strnlen(reply, reply_size));
  }
  std::string console(const std::string& command) { return run(0, command); }
  std::string remote(const std::string& command) { return run(REMOTE_TS, command); }

  static constexpr uint32_t REMOTE_TS = 1800000000u;
};

// A node with its preferences on a scratch file tree; the node's save writes the file.
struct PrefsNode : public TestCallbacks {
  TempFs tfs;
  TestBoard board;
  TestRTC rtc;
  TestSensors sensors;
  TransportKeyStore keys;
  RegionMap regions{keys};
  ClientACL acl;
  NodePrefs prefs;
  CommonCLI cli{board, rtc, sensors, regions, acl, &prefs, this};

  PrefsNode() { prefs.setRoomServerDefaults(); }
  bool savePrefs() override {
    TestCallbacks::savePrefs();
    return cli.savePrefs(tfs.fs.get());
  }
  bool saveRoomPrefs() override {
    room_prefs_saves++;
    return cli.saveRoomPrefs(tfs.fs.get());
  }
  int room_prefs_saves = 0;
  std::string command(const char* text) {
    char cmd[200];
    char reply[CommonCLI::REPLY_SIZE];
    StrHelper::strncpy(cmd, text, sizeof(cmd));
    cli.handleCommand(0, cmd, reply, sizeof(reply));
    return reply;
  }
};

// One case of a table of command lines and their replies.
struct CommandCase {
  uint32_t ts; // 0: console, else a remote administrator's timestamp
  std::string command;
  std::string reply;
};

inline void runTable(const std::vector<CommandCase>& rows) {
  for (const auto& row : rows) {
    CliRig rig; // every row starts from a fresh node
    EXPECT_EQ(rig.run(row.ts, row.command), row.reply) << "command: " << row.command << " ts " << row.ts;
  }
}
