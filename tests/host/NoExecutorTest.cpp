// A program without the request executor has a plain console: no marker line, and frame bytes are
// ordinary text.

#include "ConsoleTestSupport.h"

#include <gtest/gtest.h>

namespace {

TEST(ConsoleWithoutExecutor, passesFramesThroughAsText) {
  console_test::PipedConsole c;
  const std::string request = console_test::frame(7, "ver");
  c.feed(request);
  EXPECT_EQ(c.text(), request);
  EXPECT_EQ(c.written(), "");
}

} // namespace
