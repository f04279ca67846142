// What room-console reads from a node: reply frames with their identifiers and the text around
// them, however the bytes are cut; and the request frame it writes.

#include "FrameReader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace roomconsole;

namespace {

struct Heard {
  std::vector<std::pair<int, std::string>> replies;
  std::vector<std::string> lines;
};

Heard readInChunks(const std::string& bytes, size_t chunk) {
  Heard h;
  // Replies and lines are gathered in separate lists, so their order relative to each other is not
  // checked.
  FrameReader r(
      [&](uint8_t id, const std::string& body) {
        h.replies.push_back({id, body});
      },
      [&](const std::string& line) { h.lines.push_back(line); });
  for (size_t at = 0; at < bytes.size(); at += chunk) {
    std::string part = bytes.substr(at, chunk);
    r.feed(reinterpret_cast<const uint8_t*>(part.data()), part.size());
  }
  // The stream's last line has no newline, so it is handed over only by this call.
  r.flushText();
  return h;
}

// The explicit length of 4 takes in the header bytes alone; the identifier and the body's length,
// high byte first, follow.
std::string replyFrame(uint8_t id, const std::string& body) {
  return std::string("\xF5\x53\x47\x01", 4) + char(id) + char(body.size() >> 8) + char(body.size() & 0xFF) +
         body;
}

TEST(FrameReader, repliesAndTextComeApartHoweverTheBytesAreCut) {
  // The greeting line is missing from the expected lines: the reader keeps it to itself. The two
  // header bytes before " not a frame" must come back as text once the third does not fit, and the
  // newlines in reply 3 must stay in its body.
  std::string stream = "serial: framed rpc v1\r\nACL:\r\n03 ABCD\r\n" + replyFrame(1, "OK") +
                       "\xF5\x53 not a frame\n" + replyFrame(2, "") + replyFrame(3, "2 clients\nA\nB") +
                       "last words";
  // A chunk of 1 cuts inside every header, length and body; the last size feeds everything at
  // once.
  for (size_t chunk : {size_t(1), size_t(2), size_t(5), size_t(7), stream.size()}) {
    SCOPED_TRACE(chunk);
    Heard h = readInChunks(stream, chunk);
    EXPECT_EQ(h.replies,
              (std::vector<std::pair<int, std::string>>{{1, "OK"}, {2, ""}, {3, "2 clients\nA\nB"}}));
    EXPECT_EQ(h.lines, (std::vector<std::string>{"ACL:", "03 ABCD", "\xF5\x53 not a frame", "last words"}));
  }
}

TEST(FrameReader, aRequestFrameCarriesItsIdentifierAndLength) {
  EXPECT_EQ(requestFrame(9, "get name"), std::string("\xF5\x53\x47\x01\x09\x00\x08get name", 15));
  std::string long_command(300, 'x');
  // 300 is 0x012C, so both length bytes are in use here.
  std::string frame = requestFrame(255, long_command);
  EXPECT_EQ(frame.substr(4, 3), std::string("\xFF\x01\x2C", 3));
  EXPECT_EQ(frame.size(), 7 + long_command.size());
}

} // namespace
