// What the client prints for people: text from the air reaches the terminal without a control
// character that could move the cursor, clear the screen or start an escape sequence, in 7-bit
// (C0, DEL) or 8-bit form (C1, U+0080-U+009F, as UTF-8 or as a lone byte), while every printable
// character, however encoded, stays as it is.

#include "EventOut.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace roomclient;

namespace {

TEST(TerminalText, controlCharactersBecomeQuestionMarksAndTheRestStays) {
  struct Case {
    const char* what;
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"plain", "hello room", "hello room"},
      {"C0 escape and newline", "a\x1b[2Jb\nc", "a?[2Jb?c"},
      {"DEL", "a\x7f", "a?"},
      {"CSI as UTF-8 (U+009B)", "a\xc2\x9b[2Jz", "a?[2Jz"},
      {"first and last C1", "\xc2\x80x\xc2\x9f", "?x?"},
      {"CSI as a lone byte", "a\x9b[2J", "a?[2J"},
      {"no-break space is not C1", "a\xc2\xa0z", "a\xc2\xa0z"},
      {"continuation bytes of other characters", "\xe2\x82\xac \xc3\xa9 \xf0\x9f\x99\x82",
       "\xe2\x82\xac \xc3\xa9 \xf0\x9f\x99\x82"},
      {"a character cut short", "ok\xe2\x82", "ok??"},
      {"overlong slash", "\xc0\xaf", "??"},
      {"byte that starts nothing", "\xff", "?"},
      {"NUL inside", std::string("a\0b", 3), "a?b"},
  };
  for (const Case& c : cases) EXPECT_EQ(printable(c.in), c.out) << c.what;
}

TEST(TerminalText, namesAreMadePrintableAndCutBeforeACharacter) {
  char name[8];
  copyPrintable(name, sizeof(name), "Lo\xc2\x9bnge");
  EXPECT_STREQ(name, "Lo?nge");
  // Seven bytes fit: the third euro sign (bytes 7-9) is left out whole.
  copyPrintable(name, sizeof(name), "\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac");
  EXPECT_STREQ(name, "\xe2\x82\xac\xe2\x82\xac");
  copyPrintable(name, sizeof(name), "");
  EXPECT_STREQ(name, "");
}

} // namespace
