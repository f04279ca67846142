// Telemetry records: channel, type, big-endian value; a record that does not fit is refused.

#include <helpers/CayenneLPP.h>

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

std::vector<uint8_t> bytesOf(const CayenneLPP& lpp) {
  return std::vector<uint8_t>(lpp.getBuffer(), lpp.getBuffer() + lpp.getSize());
}

TEST(CayenneLPPTest, encodesVoltageAndTemperature) {
  CayenneLPP lpp;
  // Voltage is stored in hundredths: 4.2 V becomes 420, or 0x01A4. The result is the total size so
  // far.
  EXPECT_EQ(lpp.addVoltage(1, 4200 / 1000.0f), 4u);
  // Tenths of a degree in two's complement: -12.34 becomes -123, or 0xFF85.
  EXPECT_EQ(lpp.addTemperature(1, -12.34f), 8u);
  EXPECT_EQ(bytesOf(lpp), (std::vector<uint8_t>{1, 116, 0x01, 0xA4, 1, 103, 0xFF, 0x85}));
  lpp.reset();
  EXPECT_EQ(lpp.getSize(), 0u);
}

TEST(CayenneLPPTest, refusesRecordsBeyondItsSize) {
  CayenneLPP lpp(6);
  EXPECT_EQ(lpp.addVoltage(1, 3.3f), 4u);
  // 4 + 4 bytes exceed 6.
  EXPECT_EQ(lpp.addVoltage(2, 3.3f), 0u);
  EXPECT_EQ(lpp.getSize(), 4u);
}

} // namespace
