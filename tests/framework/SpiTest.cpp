// The SPI bus: every transfer reaches the installed chip whole, in place or with separate buffers,
// the chip can be replaced, and without one every byte reads back as 0.

#include "FrameworkTestSupport.h"

#include <vector>

namespace {

// Answers each byte with its complement and remembers the frames.
class EchoChip : public SPIChip {
 public:
  std::vector<std::vector<uint8_t>> frames;
  uint32_t clock = 0;
  int ends = 0;
  int transfer(const uint8_t* out, uint8_t* in, size_t len, bool) override {
    std::vector<uint8_t> sent(len, 0);
    if (out) sent.assign(out, out + len);
    frames.push_back(sent);
    if (in)
      for (size_t i = 0; i < len; i++) in[i] = static_cast<uint8_t>(~sent[i]);
    return 0;
  }
  void beginTransaction(uint32_t hz) override { clock = hz; }
  void endTransaction() override { ends++; }
};

class Spi : public ::testing::Test {
 protected:
  void TearDown() override { SPI.setChip(nullptr); }
};

TEST_F(Spi, TransfersReachTheChipWhole) {
  auto chip = std::make_shared<EchoChip>();
  SPI.setChip(chip);
  SPI.beginTransaction(SPISettings(2000000, MSBFIRST, SPI_MODE0));
  EXPECT_EQ(chip->clock, 2000000u);

  uint8_t buf[3] = {0x01, 0x02, 0x03};
  SPI.transfer(buf, sizeof(buf));
  EXPECT_EQ(buf[0], 0xFE);
  EXPECT_EQ(buf[2], 0xFC);

  const uint8_t out[2] = {0x10, 0x20};
  uint8_t in[2] = {0, 0};
  SPI.transfer(out, in, 2);
  EXPECT_EQ(in[1], 0xDF);
  SPI.transfer(nullptr, in, 2);
  EXPECT_EQ(in[0], 0xFF);
  EXPECT_EQ(SPI.transfer(0x0F), 0xF0);
  SPI.endTransaction();

  ASSERT_EQ(chip->frames.size(), 4u);
  EXPECT_EQ(chip->frames[0], (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(chip->frames[2], (std::vector<uint8_t>{0, 0}));
  EXPECT_EQ(chip->ends, 1);
}

TEST_F(Spi, ChipIsReplaceableAndAbsentChipReadsZero) {
  auto first = std::make_shared<EchoChip>();
  auto second = std::make_shared<EchoChip>();
  SPI.setChip(first);
  SPI.setChip(second);
  SPI.begin(); // leaves the chip in place
  SPI.transfer(0x55);
  EXPECT_TRUE(first->frames.empty());
  EXPECT_EQ(second->frames.size(), 1u);

  SPI.setChip(nullptr);
  uint8_t buf[2] = {7, 7};
  SPI.transfer(buf, 2);
  EXPECT_EQ(buf[0], 0);
  EXPECT_EQ(SPI.transfer(0x55), 0);
}

} // namespace
