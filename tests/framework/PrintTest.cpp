// Print: integers in every base, fixed-point doubles rounded half up with nan/inf/ovf, line ends,
// printf cut at 255 characters, and byte writes that stop at the first refusal.

#include "FrameworkTestSupport.h"

#include <cmath>

namespace {

// Prints numbers, lines and formatted text into a StringPrint and compares the collected text with
// the expected one. The two number tables also require the returned count to equal the length of
// the text. The last test uses a Print of its own that runs out of room.
struct IntCase {
  long long value;
  int base;
  const char* text;
};

TEST(Print, IntegersInBases) {
  // Bases outside 2 to 36 (here 0, 1, 37 and -3) fall back to decimal. INT64_MIN is a case of its
  // own because its magnitude, 2^63, does not fit the signed type.
  const IntCase cases[] = {
      {0, DEC, "0"},
      {42, DEC, "42"},
      {-42, DEC, "-42"},
      {255, HEX, "FF"},
      {0xABCDEF, HEX, "ABCDEF"},
      {5, BIN, "101"},
      {8, OCT, "10"},
      {35, 36, "Z"},
      {42, 0, "42"},
      {42, 1, "42"},
      {42, 37, "42"},
      {-7, -3, "-7"},
      {INT64_MIN, DEC, "-9223372036854775808"},
  };
  for (const auto& c : cases) {
    StringPrint p;
    size_t n = p.print(c.value, c.base);
    EXPECT_EQ(p.text, c.text) << "value " << c.value << " base " << c.base;
    EXPECT_EQ(n, p.text.size());
  }
}

TEST(Print, NegativeNonDecimalIsTwosComplementOfItsOwnWidth) {
  StringPrint p;
  // An int gives 8 hex digits and a 64-bit long 16. An unsigned char prints as a number, a char as
  // a character.
  p.print(-1, HEX);
  p.print(' ');
  p.print(-1L, HEX);
  p.print(' ');
  p.print(static_cast<unsigned char>(200));
  EXPECT_EQ(p.text, "FFFFFFFF FFFFFFFFFFFFFFFF 200");
}

struct FloatCase {
  double value;
  int digits;
  const char* text;
};

TEST(Print, DoublesRoundHalfUpAndGuardTheirRange) {
  // The largest magnitude printed is 4294967040, which is 2^32 - 256; anything beyond gives "ovf".
  // Negative digit counts act as 0, so 0.5 becomes "1". Infinity loses its sign.
  const FloatCase cases[] = {
      {0.0, 2, "0.00"},
      {1.5, 2, "1.50"},
      {2.5, 0, "3"},
      {0.125, 2, "0.13"},
      {0.25, 1, "0.3"},
      {-1.5, 0, "-2"},
      {-0.125, 2, "-0.13"},
      {1.005, 2, "1.00"}, // the double lies just below the half
      {9.999, 2, "10.00"},
      {3.14159, 4, "3.1416"},
      {0.5, -3, "1"},
      {1.0 / 3.0, 20, "0.33333333333333331500"}, // rounded at the 18th decimal
      {4294967040.0, 1, "4294967040.0"},
      {4294967040.5, 0, "ovf"},
      {-4294967041.0, 0, "ovf"},
      {NAN, 2, "nan"},
      {INFINITY, 2, "inf"},
      {-INFINITY, 2, "inf"},
  };
  for (const auto& c : cases) {
    StringPrint p;
    size_t n = p.print(c.value, c.digits);
    EXPECT_EQ(p.text, c.text) << "value " << c.value << " digits " << c.digits;
    EXPECT_EQ(n, p.text.size());
  }
}

TEST(Print, PrintlnEndsWithCarriageReturnAndLineFeed) {
  StringPrint p;
  p.println("ab");
  p.println(7);
  p.println(1.25, 1);
  p.println();
  EXPECT_EQ(p.text, "ab\r\n7\r\n1.3\r\n\r\n");
}

TEST(Print, PrintfIsCutAt255Characters) {
  std::string long_text(300, 'x');
  StringPrint p;
  // The result counts the characters written, not the 300 that the full text would need.
  EXPECT_EQ(p.printf("%s", long_text.c_str()), 255u);
  EXPECT_EQ(p.text, std::string(255, 'x'));

  StringPrint q;
  EXPECT_EQ(q.printf("%d-%s", 12, "ok"), 5u);
  EXPECT_EQ(q.text, "12-ok");
}

TEST(Print, ByteWritesStopAtTheFirstRefusal) {
  class TwoBytes : public Print {
   public:
    int room = 2;
    // Accepts 'h' and 'e' while room is 2 and 1, then returns 0, so print reports 2 of the 5
    // bytes.
    size_t write(uint8_t) override { return room-- > 0 ? 1 : 0; }
    using Print::write;
  } p;
  EXPECT_EQ(p.print("hello"), 2u);
}

} // namespace
