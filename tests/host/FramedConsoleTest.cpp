// The framed console hands every byte outside frames to the line reader in order, runs each complete
// request once and answers it under its identifier, refuses oversized ones, and turns a frame start
// that goes silent for over a second back into text (inside the magic) or drops it (after the magic).
// Without an executor the console is plain: no marker line, and frame bytes are ordinary text.

#include "ConsoleTestSupport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The request executor of these tests: "quiet" has no reply, anything else echoes the line.
bool echo(const char* line, char* reply) {
  if (strcmp(line, "quiet") != 0) snprintf(reply, 1024, "ran:%s", line);
  return true;
}

using console_test::frame;
using console_test::PipedConsole;

const std::string MAGIC("\xF5\x53\x47\x01", 4);

class FramedConsole : public ::testing::Test {};

TEST_F(FramedConsole, announcesFramingOnceAtBegin) {
  PipedConsole c(echo);
  EXPECT_EQ(c.written(), "serial: framed rpc v1\r\n");
  c.console->begin(115200);
  EXPECT_EQ(c.written(), "");
}

TEST_F(FramedConsole, streamsBecomeTextAndReplies) {
  // Bytes arrive in steps, each after a pause (a second without a byte, as the transport saw it) or
  // without one.
  struct Step {
    bool after_pause;
    std::string bytes;
  };
  struct Row {
    const char* name;
    std::vector<Step> steps;
    std::string text;
    std::string replies;
  };
  const std::string long_line(4096, 'b');
  const std::string whole = frame(3, "ver");
  const Row rows[] = {
      {"plain text passes unchanged", {{false, "ver\r\nhello"}}, "ver\r\nhello", ""},
      {"F5 then a byte off the magic is text",
       {{false, "\xF5"
                "A"}},
       "\xF5"
       "A",
       ""},
      {"F5 F5 53 47 01 passes one F5 and starts a frame",
       {{false, "\xF5" + whole}},
       "\xF5",
       frame(3, "ran:ver")},
      {"magic broken off after three bytes is text", {{false, "\xF5\x53\x47x"}}, "\xF5\x53\x47x", ""},
      {"length 0 runs an empty line at once", {{false, frame(9, "")}}, "", frame(9, "ran:")},
      {"line ends at the end of the body are dropped",
       {{false, frame(1, "ver\r\n\r\n")}},
       "",
       frame(1, "ran:ver")},
      {"inner line ends stay", {{false, frame(1, "a\rb\n")}}, "", frame(1, "ran:a\rb")},
      {"no reply text is answered with length 0", {{false, frame(2, "quiet")}}, "", frame(2, "")},
      {"over 4096 bytes is consumed and refused",
       {{false, frame(4, std::string(5000, 'a')) + "after"}},
       "after",
       frame(4, "rpc: command over 4096 bytes")},
      {"4096 bytes run, the reply is cut at 1023",
       {{false, frame(5, long_line)}},
       "",
       frame(5, ("ran:" + long_line).substr(0, 1023))},
      {"text around frames keeps its order",
       {{false, "ab" + frame(1, "x") + "c" + frame(2, "y") + "d"}},
       "abcd",
       frame(1, "ran:x") + frame(2, "ran:y")},
      {"magic inside a body is body", {{false, frame(6, MAGIC)}}, "", frame(6, "ran:" + MAGIC)},
      {"identifier and length F5",
       {{false, frame(0xF5, std::string(0xF5, 'z'))}},
       "",
       frame(0xF5, "ran:" + std::string(0xF5, 'z'))},
      {"a frame may arrive in pieces",
       {{false, whole.substr(0, 2)}, {false, whole.substr(2, 4)}, {false, whole.substr(6)}},
       "",
       frame(3, "ran:ver")},
      {"a pause between frames changes nothing",
       {{false, frame(1, "x")}, {true, frame(2, "y")}, {true, ""}},
       "",
       frame(1, "ran:x") + frame(2, "ran:y")},
      {"a pause after the magic drops the frame", {{false, MAGIC + "\x07"}, {true, "x"}}, "x", ""},
      {"a pause in the body drops the frame", {{false, whole.substr(0, 8)}, {true, "next"}}, "next", ""},
      {"a pause inside the magic turns it into text", {{false, "\xF5\x53"}, {true, ""}}, "\xF5\x53", ""},
      {"a pause before the length drops the frame and the next one runs",
       {{false, MAGIC + "\x07"}, {true, whole}},
       "",
       frame(3, "ran:ver")},
  };
  for (const Row& row : rows) {
    PipedConsole c(echo);
    c.written(); // the marker line
    std::string text;
    for (const Step& step : row.steps) {
      if (step.after_pause) c.console->receivedPause();
      c.feed(step.bytes);
      text += c.text();
    }
    EXPECT_EQ(text, row.text) << row.name;
    EXPECT_EQ(c.written(), row.replies) << row.name;
  }
}

TEST(ConsoleWithoutExecutor, passesFramesThroughAsText) {
  PipedConsole c(nullptr);
  const std::string request = frame(7, "ver");
  c.feed(request);
  EXPECT_EQ(c.text(), request);
  EXPECT_EQ(c.written(), "");
}

TEST_F(FramedConsole, peekShowsTheNextTextByteWithoutTakingIt) {
  PipedConsole c(echo);
  c.feed(frame(1, "x") + "q");
  EXPECT_EQ(c.console->peek(), 'q');
  EXPECT_EQ(c.console->read(), 'q');
  EXPECT_EQ(c.console->peek(), -1);
  EXPECT_EQ(c.console->read(), -1);
}

TEST_F(FramedConsole, receivedTextIsBoundedAndTheRestDropped) {
  PipedConsole c(echo);
  const std::string chunk(40000, 't');
  c.feed(chunk);
  EXPECT_EQ(c.console->available(), 40000);
  c.feed(chunk); // 40000 more arrive, room for 25536
  EXPECT_EQ(c.console->available(), static_cast<int>(SimConsole::PASS_CAPACITY));
  c.text();

  // The transport's own buffer is bounded in the same way.
  PosixSerial serial(-1, -1);
  serial.received(reinterpret_cast<const uint8_t*>((chunk + chunk).data()), 2 * chunk.size());
  EXPECT_EQ(serial.available(), static_cast<int>(PosixSerial::RX_CAPACITY));
}

} // namespace
