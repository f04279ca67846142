// Every command line of the node's command tables answers byte for byte as recorded: each script of
// tests/data/command-replies.json runs on a fresh room server, line by line, from the console or from
// an administrator, and every reply and everything printed to the console is the recorded one.
// With VARNHOLT_WRITE_COMMAND_REPLIES=PATH the test writes the table from this build to PATH instead
// (the lines kept, the answers new), for a change that means to alter what a command says.

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <string>

#include "RoomHarness.h"

using namespace room_test;
using nlohmann::json;

namespace {

const std::string TABLE = std::string(VARNHOLT_TEST_DATA_DIR) + "/command-replies.json";
// An administrator's messages are stamped ahead of the node's clock, as a client's would be.
constexpr uint32_t ADMIN_TIMESTAMP = WALL_CLOCK_START + 1000;

struct Answer {
  std::string reply, printed;
};

Answer run(RoomServer& server, const json& step) {
  size_t before = server.console.text.size();
  bool admin = step.at("from").get<std::string>() == "admin";
  std::string reply = server.command(step.at("line").get<std::string>().c_str(), admin ? ADMIN_TIMESTAMP : 0);
  return Answer{reply, server.console.text.substr(before)};
}

TEST(CommandReplies, everyLineAnswersAsRecorded) {
  std::ifstream in(TABLE);
  ASSERT_TRUE(in.good()) << TABLE;
  json table = json::parse(in);
  const char* write_to = std::getenv("VARNHOLT_WRITE_COMMAND_REPLIES");
  size_t lines = 0;
  for (json& script : table.at("scripts")) {
    SCOPED_TRACE(script.at("name").get<std::string>());
    sim::SimClock clock;
    sim::SimAir air{clock};
    RoomServer server(air);
    server.start();
    for (json& step : script.at("steps")) {
      SCOPED_TRACE(step.at("from").get<std::string>() + ": " + step.at("line").get<std::string>());
      Answer got = run(server, step);
      lines++;
      if (write_to != nullptr) {
        step["reply"] = got.reply;
        if (got.printed.empty())
          step.erase("printed");
        else
          step["printed"] = got.printed;
        continue;
      }
      EXPECT_EQ(got.reply, step.at("reply").get<std::string>());
      EXPECT_EQ(got.printed, step.value("printed", std::string()));
    }
  }
  EXPECT_GT(lines, 900u);
  if (write_to != nullptr) std::ofstream(write_to) << table.dump(1) << "\n";
}

} // namespace
