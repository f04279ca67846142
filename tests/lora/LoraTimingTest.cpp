// Time on air by the data sheet's formula, the header and symbol times, the low-data-rate rule and the
// bandwidth codes of the chip.

#include <LoraTiming.h>
#include <gtest/gtest.h>

#include "ToaCases.h"

namespace {

TEST(LoraTiming, timeOnAirFollowsTheDataSheetFormula) {
  for (const ToaCase& c : TOA_CASES) {
    lora::Shape s;
    s.sf = c.sf, s.bw_hz = c.bw_hz, s.cr = c.cr, s.preamble = c.preamble, s.ldro = c.ldro;
    EXPECT_EQ(lora::timeOnAirUs(s, c.len), c.us) << "SF" << int(c.sf) << " len " << int(c.len);
  }
  // The header ends 8 symbols after preamble, sync word and delimiter: 28.25 symbols of 4.096 ms.
  EXPECT_EQ(lora::headerEndUs(8, 62500, 16), 115712u);
  EXPECT_EQ(lora::headerEndUs(8, 62500, 32), 181248u); // 44.25 symbols
  // Symbol times at 62.5 kHz, SF5 to SF12.
  const double symbol_us[] = {512, 1024, 2048, 4096, 8192, 16384, 32768, 65536};
  for (uint8_t sf = 5; sf <= 12; sf++) EXPECT_DOUBLE_EQ(lora::symbolUs(sf, 62500), symbol_us[sf - 5]);
}

TEST(LoraTiming, lowDataRateFromSixteenMillisecondSymbols) {
  struct Case {
    uint8_t sf;
    uint32_t bw_hz;
    bool ldro;
  };
  const Case cases[] = {{9, 62500, false},  {10, 62500, true},  {10, 125000, false}, {11, 125000, true},
                        {7, 7812, true},    {6, 7812, false},   {12, 500000, false}, {8, 15625, true},
                        {12, 250000, true}, {11, 250000, false}};
  for (const Case& c : cases)
    EXPECT_EQ(lora::needsLowDataRate(c.sf, c.bw_hz), c.ldro) << "SF" << int(c.sf) << " " << c.bw_hz << " Hz";
  EXPECT_FALSE(lora::needsLowDataRate(12, 0));
}

TEST(LoraTiming, bandwidthsOfTheChip) {
  const lora::Bandwidth* b = lora::bandwidthForKhz(62.5f);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->code, 0x03);
  EXPECT_EQ(lora::bandwidthHz(b->code), 62500u);
  ASSERT_NE(lora::bandwidthForKhz(7.8f), nullptr);
  EXPECT_EQ(lora::bandwidthForKhz(7.8f)->hz, 7812u);
  EXPECT_EQ(lora::bandwidthForKhz(62.0f), nullptr);
  EXPECT_EQ(lora::bandwidthHz(0x07), 0u);
  EXPECT_EQ(lora::timeOnAirUs(lora::Shape{8, 0, 5, 16, true, false, false}, 20), 0u)
      << "no bandwidth, no time";
}

} // namespace
