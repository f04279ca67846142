// Bounded copies, the blank test, hex numbers and both float formats, including the longest texts
// the general format can produce.

#include <gtest/gtest.h>

#include <helpers/TxtDataHelpers.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "TestSupport.h"

TEST(StrCopy, strncpyTerminatesAndLeavesTheRest) {
  char buf[32];
  memset(buf, 'x', sizeof(buf));
  StrHelper::strncpy(buf, "Room", sizeof(buf));
  EXPECT_STREQ(buf, "Room");
  // "Room" and its terminator take bytes 0 to 4. Byte 5 stays as it was, whereas the C library's
  // strncpy would fill the rest with zeros.
  EXPECT_EQ(buf[5], 'x');

  memset(buf, 'x', sizeof(buf));
  // The size counts the terminator, so 3 leaves room for two characters and 1 for none.
  StrHelper::strncpy(buf, "Room", 3);
  EXPECT_STREQ(buf, "Ro");
  EXPECT_EQ(buf[3], 'x');

  StrHelper::strncpy(buf, "Room", 1);
  EXPECT_STREQ(buf, "");
}

TEST(StrCopy, strzcpyWritesTheWholeBuffer) {
  char buf[8];
  memset(buf, 'x', sizeof(buf));
  StrHelper::strzcpy(buf, "ab", sizeof(buf));
  // Both strings are built with an explicit length, so the comparison goes past the first zero and
  // covers the padding.
  EXPECT_EQ(std::string(buf, 8), std::string("ab\0\0\0\0\0\0", 8));
  char small[4];
  StrHelper::strzcpy(small, "abcdef", sizeof(small));
  // Text that is too long is cut to three characters, and the last byte is still the terminator.
  EXPECT_EQ(std::string(small, 4), std::string("abc\0", 4));
}

TEST(StrBlank, onlySpacesAreBlank) {
  EXPECT_TRUE(StrHelper::isBlank(""));
  EXPECT_TRUE(StrHelper::isBlank("   "));
  // A tab counts as content; the empty string counts as blank.
  EXPECT_FALSE(StrHelper::isBlank("\t"));
  EXPECT_FALSE(StrHelper::isBlank(" a "));
}

TEST(StrHex, readsLeadingDigits) {
  struct Row {
    const char* text;
    // Reading stops at the first character that is not a hex digit, so "1aZ" gives 0x1A = 26 and
    // "0x10" gives 0. With nine digits the first is shifted out of the 32 bits.
    uint32_t value;
  } rows[] = {{"1aZ", 26}, {"", 0}, {"zz", 0}, {"FFFFFFFF", 0xFFFFFFFFu}, {"123456789", 0x23456789u},
              {"0x10", 0}};
  for (const Row& r : rows) EXPECT_EQ(StrHelper::fromHex(r.text), r.value) << r.text;
}

// At most seven decimals are written. Zero gives "0.0" without a sign, while values that cannot be
// shown give a bare "0": infinity, NaN, 2^31 and above, and 2^-24 and below. 2147483520 is the
// largest float under 2^31.
TEST(FloatText, generalFormatTable) {
  struct Row {
    float f;
    const char* text;
  } rows[] = {
      {1.0f, "1.0"},
      {0.2f, "0.1999999"},
      {-1.25f, "-1.25"},
      {100000.0f, "100000.0"},
      {1e-8f, "0"},
      {869.618f, "869.6179809"},
      {7.8f, "7.8000001"},
      {0.0f, "0.0"},
      {-0.0f, "0.0"},
      {std::ldexp(1.0f, -23), "0.0000001"},
      {std::ldexp(1.0f, -24), "0"},
      {std::ldexp(1.0f, 31), "0"},
      {2147483520.0f, "2147483520.0"},
      {-8388607.5f, "-8388607.5"},
      {-131071.9921875f, "-131071.9921875"},
      {std::numeric_limits<float>::infinity(), "0"},
      {std::numeric_limits<float>::quiet_NaN(), "0"},
      {std::numeric_limits<float>::denorm_min(), "0"},
  };
  for (const Row& r : rows) EXPECT_STREQ(StrHelper::ftoa(r.f), r.text) << r.text;
}

// Whatever the bits, the text fits its 16-byte buffer with the terminator.
TEST(FloatText, generalFormatNeverExceedsFifteenCharacters) {
  coretest::TestRNG rng(3);
  size_t longest = 0;
  for (int e = 0; e < 256; e++) {
    for (int i = 0; i < 400; i++) {
      // Keeps the random sign and mantissa and puts e in the exponent bits, so each of the 256
      // exponents is tried 400 times.
      uint32_t bits = (static_cast<uint32_t>(rng.next()) & 0x807FFFFFu) | (static_cast<uint32_t>(e) << 23);
      // With e = 143 this is -16777215 / 128 = -131071.9921875, whose text has exactly 15
      // characters.
      if (i == 0) bits |= 0x807FFFFFu; // all mantissa bits and the sign: the most digits
      float f;
      memcpy(&f, &bits, 4);
      size_t n = strlen(StrHelper::ftoa(f));
      ASSERT_LE(n, 15u) << "bits " << std::hex << bits;
      longest = std::max(longest, n);
    }
  }
  // Shows that the limit is really reached, so the buffer has no byte to spare.
  EXPECT_EQ(longest, 15u);
}

// Rounds to three decimals and drops trailing zeros together with a bare point. Huge values stop
// at 2147483.647, the largest signed 32-bit number taken as thousandths. -0.5 keeps its sign
// although its whole part is zero.
TEST(FloatText, threeDecimalFormatTable) {
  struct Row {
    float f;
    const char* text;
  } rows[] = {{869.618f, "869.618"}, {1.0f, "1"},     {62.5f, "62.5"}, {250.0f, "250"},
              {7.8f, "7.8"},         {0.0f, "0"},     {10.4f, "10.4"}, {0.0005f, "0.001"},
              {0.1234f, "0.123"},    {41.7f, "41.7"}, {-1.5f, "-1.5"}, {-0.5f, "-0.5"},
              {1e12f, "2147483.647"}};
  for (const Row& r : rows) EXPECT_STREQ(StrHelper::ftoa3(r.f), r.text) << r.text;
}

TEST(FloatText, eachFormatOwnsItsBuffer) {
  const char* a = StrHelper::ftoa(2.5f);
  const char* b = StrHelper::ftoa3(3.25f);
  // The first text is read only after the second call; with a shared buffer it would now be
  // "3.25".
  EXPECT_STREQ(a, "2.5");
  EXPECT_STREQ(b, "3.25");
}
