// The console line reader: echo of every character, line feeds never stored, a carriage return or a
// full 151-character buffer completing the line, completeness judged on the last character gathered,
// and replies shown as "  -> " lines only when not empty.

#include "ConsoleLine.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Console input typed in chunks; everything written is kept.
class ScriptedConsole : public Stream {
 public:
  std::string input, output;
  size_t pos = 0;
  int available() override { return static_cast<int>(input.size() - pos); }
  int read() override { return pos < input.size() ? static_cast<uint8_t>(input[pos++]) : -1; }
  int peek() override { return pos < input.size() ? static_cast<uint8_t>(input[pos]) : -1; }
  size_t write(uint8_t c) override {
    output.push_back(static_cast<char>(c));
    return 1;
  }
  using Print::write;
};

struct LineCase {
  const char* name;
  std::string typed;
  bool complete;
  std::string command; // the buffer afterwards
  std::string echo;
};

TEST(ConsoleLine, GatheringTable) {
  const LineCase cases[] = {
      {"plain line", "ver\r", true, "ver", "ver\r"},
      {"line feed only echoed", "\n", false, "", "\n"},
      {"lone carriage return", "\r", true, "", "\r"},
      {"partial", "ve", false, "ve", "ve"},
      {"text after the return stays on the line", "ab\rcd", false, "ab\rcd", "ab\rcd"},
      {"line feed inside", "a\nb\r", true, "ab", "a\nb\r"},
  };
  for (const auto& c : cases) {
    ScriptedConsole con;
    con.input = c.typed;
    char command[COMMAND_BUF_LEN] = "";
    EXPECT_EQ(gatherCommandLine(con, command), c.complete) << c.name;
    EXPECT_EQ(std::string(command), c.command) << c.name;
    EXPECT_EQ(con.output, c.echo) << c.name;
  }
}

TEST(ConsoleLine, CarriageReturnLineFeedRunsOnce) {
  ScriptedConsole con;
  char command[COMMAND_BUF_LEN] = "";
  con.input = "v";
  EXPECT_FALSE(gatherCommandLine(con, command));
  con.input += "er\r\n";
  EXPECT_TRUE(gatherCommandLine(con, command)); // the line feed is not stored, so the return is last
  EXPECT_STREQ(command, "ver");
  command[0] = 0;
  EXPECT_FALSE(gatherCommandLine(con, command));
  EXPECT_EQ(con.output, "ver\r\n");
}

TEST(ConsoleLine, FullBufferRunsAsItIs) {
  ScriptedConsole con;
  con.input = std::string(151, 'x') + "yz";
  char command[COMMAND_BUF_LEN] = "";
  EXPECT_TRUE(gatherCommandLine(con, command));
  EXPECT_EQ(strlen(command), 151u);
  EXPECT_EQ(con.output.size(), 151u); // the rest waits for the next line
  command[0] = 0;
  EXPECT_FALSE(gatherCommandLine(con, command));
  EXPECT_STREQ(command, "yz");

  ScriptedConsole ends_in_return;
  ends_in_return.input = std::string(150, 'x') + "\r";
  char second[COMMAND_BUF_LEN] = "";
  EXPECT_TRUE(gatherCommandLine(ends_in_return, second));
  EXPECT_EQ(strlen(second), 150u);
}

// Bytes held from before the console was first read run one line per call, a CR LF's line feed
// echoed with its line; once they are taken, text after a return stays on its line again.
TEST(ConsoleLine, HeldBytesRunOneLinePerCall) {
  ScriptedConsole con;
  con.input = "ver\r\nget name\rclock\r";
  size_t held = con.input.size();
  con.input += "a\rb\r"; // arrived after the first read
  char command[COMMAND_BUF_LEN] = "";
  const struct {
    const char* command;
    const char* echo;
  } expected[] = {{"ver", "ver\r\n"}, {"get name", "get name\r"}, {"clock", "clock\r"}, {"a\rb", "a\rb\r"}};
  for (const auto& e : expected) {
    con.output.clear();
    EXPECT_TRUE(gatherCommandLine(con, command, held)) << e.command;
    EXPECT_STREQ(command, e.command);
    EXPECT_EQ(con.output, e.echo);
    command[0] = 0;
  }
  EXPECT_EQ(held, 0u);
}

TEST(ConsoleLine, RepliesAreShownOnlyWhenNotEmpty) {
  ScriptedConsole con;
  printCommandReply(con, "");
  EXPECT_EQ(con.output, "");
  printCommandReply(con, "OK");
  EXPECT_EQ(con.output, "  -> OK\r\n");
}

} // namespace
