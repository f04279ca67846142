// Hex conversion, the in-place splitting of command text and bounded random integers.

#include <gtest/gtest.h>

#include <Utils.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "TestSupport.h"

using mesh::Utils;

// Feeds tables of small inputs to the hex, text-splitting and random-integer helpers and compares
// results with values written out by hand. Marker bytes placed before a call and checked after it
// show whether a helper wrote or read beyond its bounds.
TEST(Hex, toHexIsUpperCaseAndTerminated) {
  const uint8_t src[] = {0x0A, 0xFF};
  char out[6];
  memset(out, 'x', sizeof(out));
  Utils::toHex(out, src, 2);
  // The explicit length of 5 brings the terminator into the comparison: 2 bytes need 4 digits and
  // a NUL, and out[5] must keep its marker.
  EXPECT_EQ(std::string(out, 5), std::string("0AFF\0", 5));
  EXPECT_EQ(out[5], 'x');

  coretest::MemStream s;
  const uint8_t key[] = {0x00, 0x9c, 0xde, 0x12};
  Utils::printHex(s, key, 4);
  EXPECT_EQ(s.output, "009CDE12");
}

TEST(Hex, fromHexDecodesExactLengthOnly) {
  uint8_t out[2] = {0x11, 0x22};
  EXPECT_TRUE(Utils::fromHex(out, 2, "0aff"));
  EXPECT_EQ(out[0], 0x0A);
  EXPECT_EQ(out[1], 0xFF);

  // Only the length decides success: 2 bytes need exactly 4 characters, otherwise the output is
  // left alone. A character that is not a hex digit counts as 0, so "1g2z" gives 0x10 0x20; text
  // that must be strict has to be checked with isHexChar first.
  struct Row {
    const char* text;
    bool ok;
    uint8_t b0, b1;
  } rows[] = {{"0AfF", true, 0x0A, 0xFF}, {"1g2z", true, 0x10, 0x20},   {"  ..", true, 0, 0},
              {"abc", false, 0x11, 0x22}, {"abcde", false, 0x11, 0x22}, {"", false, 0x11, 0x22}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    out[0] = 0x11;
    out[1] = 0x22;
    EXPECT_EQ(Utils::fromHex(out, 2, r.text), r.ok);
    EXPECT_EQ(out[0], r.b0);
    EXPECT_EQ(out[1], r.b1);
  }
  EXPECT_TRUE(Utils::fromHex(out, 0, ""));
}

TEST(Hex, isHexCharAcceptsOnlyDigitsAndAtoF) {
  std::string yes = "0123456789abcdefABCDEF";
  for (int c = -128; c < 128; c++) {
    bool expect = c > 0 && yes.find(static_cast<char>(c)) != std::string::npos;
    EXPECT_EQ(Utils::isHexChar(static_cast<char>(c)), expect) << c;
  }
}

TEST(TextParts, splitsInPlace) {
  // A separator at the end adds no empty part, so "a," gives one part, yet "," alone gives one
  // empty part. At the maximum the rest is dropped: "x y z" with 2 yields "x" and "y".
  struct Row {
    const char* text;
    char sep;
    int max;
    std::vector<std::string> parts;
  } rows[] = {
      {"a,,b", ',', 8, {"a", "", "b"}},
      {"a,", ',', 8, {"a"}},
      {"", ',', 8, {}},
      {",", ',', 8, {""}},
      {"x y z", ' ', 2, {"x", "y"}},
      {"one two", ' ', 0, {}},
      {"set radio 869.5,250", ' ', 3, {"set", "radio", "869.5,250"}},
      {"abc", '\0', 4, {"abc"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    char buf[64];
    snprintf(buf, sizeof(buf), "%s", r.text);
    buf[strlen(r.text) + 1] = 'Q'; // a byte past the terminator must stay out of reach
    const char* parts[8];
    int n = Utils::parseTextParts(buf, parts, r.max, r.sep);
    ASSERT_EQ(n, static_cast<int>(r.parts.size()));
    for (int i = 0; i < n; i++) {
      EXPECT_EQ(std::string(parts[i]), r.parts[i]);
      // The parts are pointers into buf, not copies, so they last only as long as the buffer does.
      EXPECT_TRUE(parts[i] >= buf && parts[i] < buf + sizeof(buf)) << "part points outside the text";
    }
    EXPECT_EQ(buf[strlen(r.text) + 1], 'Q');
  }
}

TEST(RandomInt, staysInTheHalfOpenRangeInMachineOrder) {
  coretest::TestRNG rng(7);
  bool seen[4] = {false, false, false, false};
  for (int i = 0; i < 1000; i++) {
    uint32_t v = rng.nextInt(1, 4);
    ASSERT_GE(v, 1u);
    ASSERT_LE(v, 3u);
    // The range assertions above must come first, as v is used as an index into four entries.
    seen[v] = true;
  }
  EXPECT_TRUE(seen[1] && seen[2] && seen[3]);

  uint32_t raw = 1234567;
  std::vector<uint8_t> bytes(4);
  memcpy(bytes.data(), &raw, 4);
  coretest::ScriptedRNG fixed(bytes);
  // The result is the minimum plus the raw value modulo the range size: 1234567 % 100 = 67, so 77
  // is expected. The raw bytes are copied in the machine's own order to match.
  EXPECT_EQ(fixed.nextInt(10, 110), 10u + raw % 100);
}
