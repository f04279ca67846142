// The medium's optional reception models, each rule on both sides of its threshold: capture timing
// (who holds a receiver, and when a later frame may take it), interference between spreading factors
// by the two published matrices, and each station's duty cycle against its sub-band's limit.

#include "EtherTestSupport.h"
#include "medium/DutyCycle.h"
#include "medium/ReceptionModels.h"

#include <cmath>

using namespace ether_test;

namespace {

constexpr uint32_t MONITOR = 9;
constexpr uint32_t RECEIVER = 3;
constexpr uint32_t FREQ = 869'525'000;

// Senders 1 and 2 reach the receiver only (they do not hear each other), at the given powers.
LinkTable towardsReceiver(int16_t rssi_1_x10, int16_t rssi_2_x10) {
  LinkTable t;
  t.set(1, RECEIVER, LinkParams{rssi_1_x10, 100, 0.0});
  t.set(2, RECEIVER, LinkParams{rssi_2_x10, 100, 0.0});
  return t;
}

ReceptionModels captureTiming(uint16_t clean = 6) {
  ReceptionModels m;
  m.capture_timing = true;
  m.clean_preamble_symbols = clean;
  return m;
}

ReceptionModels interference(Interference i) {
  ReceptionModels m;
  m.interference = i;
  return m;
}

class ModelFixture : public MediumFixture {
 protected:
  void start(LinkTable links, const ReceptionModels& models) {
    make(std::move(links));
    medium->setModels(models);
    for (uint32_t id : {1u, 2u, RECEIVER}) hello(id);
    hello(MONITOR, ROLE_MONITOR);
  }

  // The monitor's view of one frame at the receiver: its outcome and, when it failed, why.
  struct Seen {
    uint8_t outcome = 255;
    TapCause why; // cause 0: none told
  };
  Seen seen(uint32_t frame_id) const {
    Seen s;
    for (const Sent& m : sentTo(peerOf(MONITOR), MSG_TAP_RX)) {
      TapRx t;
      EXPECT_TRUE(decodeTapRx(m.bytes.data(), m.bytes.size(), t));
      if (t.frame_id == frame_id && t.receiver_id == RECEIVER) s.outcome = t.outcome;
    }
    for (const Sent& m : sentTo(peerOf(MONITOR), MSG_TAP_CAUSE)) {
      TapCause c;
      EXPECT_TRUE(decodeTapCause(m.bytes.data(), m.bytes.size(), c));
      if (c.frame_id == frame_id && c.receiver_id == RECEIVER) s.why = c;
    }
    return s;
  }
};

// SF8 at 62.5 kHz: 4.096 ms a symbol; a 32-symbol preamble with the last 6 clean locks 26 symbols in.
constexpr uint64_t SYMBOL_US = 4'096;
constexpr uint64_t LOCK_US = 26 * SYMBOL_US;

} // namespace

// ---- capture timing ------------------------------------------------------------------------------

// Frame 1 starts; frame 2 starts `offset_us` later, `above_x10` (dB x 10) stronger at the receiver.
struct TimingCase {
  const char* name;
  uint64_t offset_us;
  int16_t above_x10;
  uint16_t clean;
  uint8_t expect_1, cause_1;
  uint8_t expect_2, cause_2;
};

void PrintTo(const TimingCase& c, std::ostream* os) {
  *os << c.name;
}

class CaptureTimingTest : public ModelFixture, public ::testing::WithParamInterface<TimingCase> {};

TEST_P(CaptureTimingTest, outcomeAtReceiver) {
  const TimingCase& c = GetParam();
  start(towardsReceiver(-900, int16_t(-900 + c.above_x10)), captureTiming(c.clean));
  tx(1, makeFrame(300'000, 8, 62'500, FREQ, "first"));
  advanceBy(c.offset_us);
  tx(2, makeFrame(300'000, 8, 62'500, FREQ, "second"));
  advanceBy(700'000);

  Seen first = seen(1), second = seen(2);
  EXPECT_EQ(first.outcome, c.expect_1);
  EXPECT_EQ(first.why.cause, c.cause_1);
  EXPECT_EQ(second.outcome, c.expect_2);
  EXPECT_EQ(second.why.cause, c.cause_2);
  // Each names the other frame, and how far it stood above.
  if (c.cause_1) {
    EXPECT_EQ(first.why.other_frame, 2u);
    EXPECT_EQ(first.why.margin_x10, c.above_x10);
  }
  if (c.cause_2) {
    EXPECT_EQ(second.why.other_frame, 1u);
    EXPECT_EQ(second.why.margin_x10, -c.above_x10);
  }
}

constexpr uint8_t INTACT = OUTCOME_INTACT, CORRUPTED = OUTCOME_CORRUPTED, LOST = OUTCOME_LOST;

INSTANTIATE_TEST_SUITE_P(
    Medium, CaptureTimingTest,
    ::testing::Values(
        // Inside the first frame's preamble, with the capture margin: the later frame takes the receiver.
        TimingCase{"takenOneSymbolBeforeTheLockPoint", LOCK_US - SYMBOL_US, 60, 6, LOST, CAUSE_TAKEN_BY_LATER,
                   INTACT, 0},
        TimingCase{"takenJustBeforeTheLockPoint", LOCK_US - 1, 60, 6, LOST, CAUSE_TAKEN_BY_LATER, INTACT, 0},
        TimingCase{"takenAtTheSameMoment", 0, 100, 6, LOST, CAUSE_TAKEN_BY_LATER, INTACT, 0},
        // Inside the preamble but short of the margin: the receiver stays, and both are spoilt.
        TimingCase{"inThePreambleShortOfTheMargin", LOCK_US - SYMBOL_US, 59, 6, CORRUPTED, CAUSE_COLLISION,
                   LOST, CAUSE_LOCKED_ON_EARLIER},
        // From the lock point on, no frame takes the receiver; it spoils the held one above the margin.
        TimingCase{"atTheLockPoint", LOCK_US, 60, 6, CORRUPTED, CAUSE_COLLISION, LOST,
                   CAUSE_LOCKED_ON_EARLIER},
        TimingCase{"oneSymbolAfterTheLockPoint", LOCK_US + SYMBOL_US, 100, 6, CORRUPTED, CAUSE_COLLISION,
                   LOST, CAUSE_LOCKED_ON_EARLIER},
        TimingCase{"afterTheLockPointTheMarginWeaker", LOCK_US + SYMBOL_US, -60, 6, INTACT, 0, LOST,
                   CAUSE_LOCKED_ON_EARLIER},
        TimingCase{"afterTheLockPointJustShortOfTheMarginWeaker", LOCK_US + SYMBOL_US, -59, 6, CORRUPTED,
                   CAUSE_COLLISION, LOST, CAUSE_LOCKED_ON_EARLIER},
        // The clean symbols decide the lock point: with 5 the window is one symbol longer.
        TimingCase{"halfASymbolPastTheLockPointOfSix", LOCK_US + SYMBOL_US / 2, 60, 6, CORRUPTED,
                   CAUSE_COLLISION, LOST, CAUSE_LOCKED_ON_EARLIER},
        TimingCase{"theSameWithFiveCleanSymbols", LOCK_US + SYMBOL_US / 2, 60, 5, LOST, CAUSE_TAKEN_BY_LATER,
                   INTACT, 0},
        // A whole preamble that must stay clean leaves no window at all.
        TimingCase{"noWindowWhenThePreambleMustStayClean", 1, 100, 32, CORRUPTED, CAUSE_COLLISION, LOST,
                   CAUSE_LOCKED_ON_EARLIER},
        // A frame that ended frees the receiver.
        TimingCase{"afterTheFirstEnded", 300'001, 0, 6, INTACT, 0, INTACT, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ModelFixture, withoutCaptureTimingALaterStrongerFrameIsHeardAsBefore) {
  start(towardsReceiver(-900, -800), ReceptionModels{});
  tx(1, makeFrame(300'000));
  advanceBy(LOCK_US + SYMBOL_US);
  tx(2, makeFrame(300'000));
  advanceBy(700'000);
  EXPECT_EQ(seen(1).outcome, CORRUPTED);
  EXPECT_EQ(seen(2).outcome, INTACT);
  EXPECT_TRUE(sentTo(peerOf(MONITOR), MSG_TAP_CAUSE).empty()) << "a plain run tells no causes";
}

// The receiver is told to let go of the frame it lost the moment the later one takes it, before that
// one's RX_START, and hears nothing more of it; a frame it never held ends lost, without payload.
TEST_F(ModelFixture, theReceiverIsToldToLetGoOfALostFrame) {
  start(towardsReceiver(-900, -800), captureTiming());
  tx(1, makeFrame(300'000, 8, 62'500, FREQ, "first"));
  advanceBy(SYMBOL_US);
  tx(2, makeFrame(300'000, 8, 62'500, FREQ, "second"));
  std::vector<uint8_t> order;
  for (const Sent& s : out.sent)
    if (s.to == peerOf(RECEIVER) && s.header().type != MSG_WELCOME) order.push_back(s.header().type);
  EXPECT_EQ(order, (std::vector<uint8_t>{MSG_RX_START, MSG_RX_END, MSG_RX_START}));
  std::vector<RxEnd> ends = rxEnds(RECEIVER);
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].frame_id, 1u);
  EXPECT_EQ(ends[0].outcome, LOST);
  EXPECT_EQ(ends[0].payload_len, 0);

  advanceBy(700'000);
  ends = rxEnds(RECEIVER);
  ASSERT_EQ(ends.size(), 2u) << "frame 1 ends once only";
  EXPECT_EQ(ends[1].frame_id, 2u);
  EXPECT_EQ(ends[1].outcome, INTACT);
  EXPECT_EQ(std::string(ends[1].payload, ends[1].payload + ends[1].payload_len), "second");
  EXPECT_EQ(medium->stats().locked_out, 1u);

  // Now the other way round: frame 4 finds frame 3 held past its lock point.
  tx(1, makeFrame(300'000, 8, 62'500, FREQ, "third"));
  advanceBy(LOCK_US + SYMBOL_US);
  tx(2, makeFrame(300'000, 8, 62'500, FREQ, "fourth"));
  advanceBy(700'000);
  ends = rxEnds(RECEIVER);
  ASSERT_EQ(ends.size(), 4u);
  EXPECT_EQ(ends[2].frame_id, 3u);
  EXPECT_EQ(ends[2].outcome, CORRUPTED);
  EXPECT_EQ(ends[3].frame_id, 4u);
  EXPECT_EQ(ends[3].outcome, LOST);
  EXPECT_EQ(ends[3].payload_len, 0);
}

// Only a frame the receiver can demodulate, while it listens, holds it.
TEST_F(ModelFixture, framesBelowTheFloorOrMissedWhileSendingHoldNothing) {
  LinkTable t = towardsReceiver(-1300, -700);
  t.set(1, RECEIVER, LinkParams{-1300, -110, 0.0}); // under SF8's -10 dB floor
  start(std::move(t), captureTiming());
  tx(1, makeFrame(300'000, 8, 62'500, FREQ, "weak"));
  advanceBy(LOCK_US + SYMBOL_US);
  tx(2, makeFrame(300'000, 8, 62'500, FREQ, "strong"));
  advanceBy(700'000);
  EXPECT_EQ(seen(2).outcome, INTACT) << "the frame under the floor never held the receiver";

  // The receiver holds a frame, then transmits during it: a frame after that finds it free.
  start(towardsReceiver(-960, -900), captureTiming());
  tx(1, makeFrame(300'000, 8, 62'500, FREQ, "held"));
  advanceBy(10'000);
  tx(RECEIVER, makeFrame(20'000));
  advanceBy(LOCK_US + 20'000);
  tx(2, makeFrame(300'000, 8, 62'500, FREQ, "after"));
  advanceBy(700'000);
  EXPECT_EQ(seen(1).outcome, OUTCOME_MISSED_TRANSMITTING);
  EXPECT_EQ(seen(3).outcome, INTACT);
}

// ---- interference between spreading factors --------------------------------------------------------

namespace {

// The published matrices, dB: row the wanted SF7..SF12, column the interferer SF7..SF12.
constexpr int PUBLISHED_CROCE[6][6] = {
    {1, -8, -9, -9, -9, -9},      {-11, 1, -11, -12, -13, -13}, {-15, -13, 1, -13, -14, -15},
    {-19, -18, -17, 1, -17, -18}, {-22, -22, -21, -20, 1, -20}, {-25, -25, -25, -24, -23, 1},
};
constexpr int PUBLISHED_GOURSAUD[6][6] = {
    {6, -16, -18, -19, -19, -20}, {-24, 6, -20, -22, -22, -22}, {-27, -27, 6, -23, -25, -25},
    {-30, -30, -30, 6, -26, -28}, {-33, -33, -33, -33, 6, -29}, {-36, -36, -36, -36, -36, 6},
};

constexpr int16_t WANTED_X10 = -1000;
constexpr uint32_t WANTED_US = 200'000;

} // namespace

class InterferenceFixture : public ModelFixture {
 protected:
  // An interferer of `sf_i` covering the whole of a wanted frame of `sf_w` `above_x10` stronger;
  // the wanted frame's outcome and cause.
  Seen wantedUnder(Interference model, uint8_t sf_w, uint8_t sf_i, int16_t above_x10) {
    start(towardsReceiver(int16_t(WANTED_X10 + above_x10), WANTED_X10), interference(model));
    tx(1, makeFrame(WANTED_US + 20'000, sf_i, 62'500, FREQ));
    advanceBy(10'000);
    tx(2, makeFrame(WANTED_US, sf_w, 62'500, FREQ));
    advanceBy(1'000'000);
    return seen(2);
  }
};

TEST_F(InterferenceFixture, eachOtherSpreadingFactorJustInsideAndJustBeyondItsThreshold) {
  for (Interference model : {Interference::CROCE, Interference::GOURSAUD}) {
    const auto& published = model == Interference::CROCE ? PUBLISHED_CROCE : PUBLISHED_GOURSAUD;
    const uint8_t cause = model == Interference::CROCE ? CAUSE_SF_CROCE : CAUSE_SF_GOURSAUD;
    for (uint8_t w = 7; w <= 12; w++) {
      for (uint8_t i = 7; i <= 12; i++) {
        if (w == i) continue;
        SCOPED_TRACE(std::string(interferenceName(model)) + ": SF" + std::to_string(w) + " under SF" +
                     std::to_string(i));
        const int16_t threshold_x10 = int16_t(10 * published[w - 7][i - 7]);
        ASSERT_EQ(isolationThresholdX10(model, w, i), threshold_x10);
        // The signal stands `-threshold` below the interferer at most.
        EXPECT_EQ(wantedUnder(model, w, i, int16_t(-threshold_x10 - 1)).outcome, INTACT);
        EXPECT_EQ(wantedUnder(model, w, i, int16_t(-threshold_x10)).outcome, INTACT) << "at the threshold";
        Seen beyond = wantedUnder(model, w, i, int16_t(-threshold_x10 + 1));
        EXPECT_EQ(beyond.outcome, CORRUPTED);
        EXPECT_EQ(beyond.why.cause, cause);
        EXPECT_EQ(beyond.why.other_frame, 1u);
        EXPECT_EQ(beyond.why.other_sf, i);
        EXPECT_EQ(beyond.why.margin_x10, -threshold_x10 + 1);
      }
    }
  }
}

TEST_F(InterferenceFixture, pairsOutsideTheMatricesNeverInterfere) {
  struct Case {
    const char* name;
    Interference model;
    uint8_t sf_w, sf_i;
  } cases[] = {
      {"orthogonal", Interference::ORTHOGONAL, 8, 9},
      {"wanted SF6", Interference::CROCE, 6, 7},
      {"interferer SF5", Interference::GOURSAUD, 8, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(wantedUnder(c.model, c.sf_w, c.sf_i, 400).outcome, INTACT);
  }
}

// Interference energy is received power times overlap, summed over the interferers of one spreading
// factor; other spreading factors, bandwidths and far frequencies are tallied apart or not at all.
TEST_F(InterferenceFixture, energyIsSummedOverTheOverlapPerSpreadingFactor) {
  // Croce, SF8 wanted under SF9: -11 dB. 11.1 dB above the signal over the whole frame spoils it;
  // over half of it (3 dB less energy) it does not; two such halves do.
  const int16_t above_x10 = 111;
  struct Interferer {
    uint64_t at_us; // after the wanted frame's start
    uint32_t airtime_us;
    uint8_t sf;
    uint32_t bw;
    int32_t freq_offset;
  };
  struct Case {
    const char* name;
    std::vector<Interferer> interferers;
    uint8_t expect;
  };
  const uint32_t half = WANTED_US / 2;
  const Case cases[] = {
      {"whole frame", {{0, WANTED_US, 9, 62'500, 0}}, CORRUPTED},
      {"first half", {{0, half, 9, 62'500, 0}}, INTACT},
      {"second half, running on past the end", {{half, WANTED_US, 9, 62'500, 0}}, INTACT},
      {"both halves", {{0, half, 9, 62'500, 0}, {half, half, 9, 62'500, 0}}, CORRUPTED},
      {"half at SF9 and half at SF10: apart", {{0, half, 9, 62'500, 0}, {half, half, 10, 62'500, 0}}, INTACT},
      {"a quarter of the bandwidth away", {{0, WANTED_US, 9, 62'500, 62'500 / 4}}, CORRUPTED},
      {"just over a quarter away", {{0, WANTED_US, 9, 62'500, 62'500 / 4 + 1}}, INTACT},
      {"another bandwidth", {{0, WANTED_US, 9, 125'000, 0}}, INTACT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LinkTable t;
    t.set(1, RECEIVER, LinkParams{WANTED_X10, 100, 0.0});
    for (uint32_t k = 0; k < c.interferers.size(); k++)
      t.set(10 + k, RECEIVER, LinkParams{int16_t(WANTED_X10 + above_x10), 100, 0.0});
    make(std::move(t));
    medium->setModels(interference(Interference::CROCE));
    for (uint32_t id : {1u, RECEIVER}) hello(id);
    for (uint32_t k = 0; k < c.interferers.size(); k++) hello(10 + k);
    hello(MONITOR, ROLE_MONITOR);
    tx(1, makeFrame(WANTED_US, 8, 62'500, FREQ));
    uint64_t at = 0;
    for (uint32_t k = 0; k < c.interferers.size(); k++) {
      const Interferer& i = c.interferers[k];
      advanceBy(i.at_us - at);
      at = i.at_us;
      tx(10 + k, makeFrame(i.airtime_us, i.sf, i.bw, uint32_t(int64_t(FREQ) + i.freq_offset)));
    }
    advanceBy(1'000'000);
    EXPECT_EQ(seen(1).outcome, c.expect);
  }
}

// Frames of one spreading factor stay with the capture rule whatever the matrix says of them.
TEST_F(InterferenceFixture, equalSpreadingFactorsKeepTheCaptureRule) {
  for (Interference model : {Interference::CROCE, Interference::GOURSAUD}) {
    SCOPED_TRACE(interferenceName(model));
    EXPECT_EQ(wantedUnder(model, 8, 8, -60).outcome, INTACT);
    EXPECT_EQ(wantedUnder(model, 8, 8, -59).outcome, CORRUPTED)
        << "5.9 dB weaker still spoils (Croce's is 1 dB)";
    EXPECT_EQ(seen(2).why.cause, CAUSE_COLLISION);
  }
}

// ---- duty cycle ----------------------------------------------------------------------------------

TEST(DutyCycleBands, aFrameBelongsToTheBandThatHoldsItsWholeBandwidth) {
  struct Case {
    const char* name;
    uint32_t freq, bw;
    uint32_t band_low; // 0: outside every band
    uint32_t limit_ppm;
  } cases[] = {
      {"the room's default", 869'618'000, 62'500, 869'400'000, 100'000},
      {"touching the top edge", 869'618'750, 62'500, 869'400'000, 100'000},
      {"a hertz over the top edge", 869'618'751, 62'500, 0, 0},
      {"touching the bottom edge", 869'431'250, 62'500, 869'400'000, 100'000},
      {"a hertz under the bottom edge", 869'431'249, 62'500, 0, 0},
      {"the 0.1 % band at 863 MHz", 863'062'500, 125'000, 863'000'000, 1'000},
      {"865-868 MHz", 866'000'000, 125'000, 865'000'000, 10'000},
      {"across 865.0 MHz", 865'000'000, 125'000, 0, 0},
      {"868.0-868.6 MHz", 868'100'000, 125'000, 868'000'000, 10'000},
      {"868.7-869.2 MHz", 869'000'000, 125'000, 868'700'000, 1'000},
      {"the gap at 869.3 MHz", 869'300'000, 62'500, 0, 0},
      {"869.7-870.0 MHz", 869'850'000, 250'000, 869'700'000, 10'000},
      {"past 870 MHz", 869'950'000, 125'000, 0, 0},
      {"915 MHz", 915'000'000, 125'000, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SubBand* b = etsiSubBand(c.freq, c.bw);
    if (c.band_low == 0) {
      EXPECT_EQ(b, nullptr);
    } else {
      ASSERT_NE(b, nullptr);
      EXPECT_EQ(b->low_hz, c.band_low);
      EXPECT_EQ(b->limit_ppm, c.limit_ppm);
    }
  }
}

TEST(DutyCycleMeter, aBreachIsAirtimeOverTheLimitInTheHourUpToAFramesEnd) {
  constexpr uint64_t S = 1'000'000;
  struct Frame {
    uint64_t start_us, airtime_us;
    uint32_t freq;
  };
  struct Case {
    const char* name;
    std::vector<Frame> frames;
    uint64_t hour_us; // of the last frame
    bool breach;
  } cases[] = {
      {"10 %: 360 s is the limit", {{0, 360 * S, 869'618'000}}, 360 * S, false},
      {"10 %: a microsecond more", {{0, 360 * S + 1, 869'618'000}}, 360 * S + 1, true},
      {"10 %: in frames, at the limit",
       {{0, 200 * S, 869'618'000}, {1000 * S, 160 * S, 869'618'000}},
       360 * S,
       false},
      {"10 %: in frames, over",
       {{0, 200 * S, 869'618'000}, {1000 * S, 160 * S + 1, 869'618'000}},
       360 * S + 1,
       true},
      {"0.1 %: 3.6 s", {{0, 3'600'000, 868'800'000}}, 3'600'000, false},
      {"0.1 %: 3.6 s and a microsecond", {{0, 3'600'001, 868'800'000}}, 3'600'001, true},
      {"1 %: 36 s and a microsecond", {{0, 36 * S + 1, 868'300'000}}, 36 * S + 1, true},
      // An hour after a frame's end it no longer counts; part of it inside the hour counts in part.
      {"a frame an hour old is gone",
       {{0, 360 * S, 869'618'000}, {3960 * S, 1 * S, 869'618'000}},
       1 * S,
       false},
      {"part of a frame in the hour",
       {{0, 360 * S, 869'618'000}, {3600 * S, 1 * S, 869'618'000}},
       360 * S,
       false},
      {"a microsecond more of it",
       {{0, 360 * S, 869'618'000}, {3600 * S - 1, 1 * S, 869'618'000}},
       360 * S + 1,
       true},
      // Bands are tallied apart, and outside every band there is no limit.
      {"another band is apart", {{0, 200 * S, 869'618'000}, {400 * S, 1 * S, 868'300'000}}, 1 * S, false},
      {"outside every band", {{0, 3000 * S, 915'000'000}}, 3000 * S, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DutyCycleMeter meter;
    DutyUse use;
    for (const Frame& f : c.frames) use = meter.add(7, f.start_us, f.airtime_us, f.freq, 62'500);
    EXPECT_EQ(use.hour_airtime_us, c.hour_us);
    EXPECT_EQ(use.breach, c.breach);
    EXPECT_EQ(use.breaches, c.breach ? 1u : 0u);
  }
}

// Monitors hear each frame's duty cycle; the summary keeps every station's peak and breaches.
TEST_F(ModelFixture, dutyCycleIsReportedToMonitorsAndNeverHoldsAFrameBack) {
  ReceptionModels m;
  m.duty_cycle = true;
  start(LinkTable::fullMesh(), m);
  Frame big = makeFrame(4'000'000'000u);
  big.params.frequency_hz = 868'800'000; // 0.1 %: 3.6 s an hour
  tx(1, big);
  advanceBy(4'000'000'001u);
  for (uint32_t id : {1u, 2u, RECEIVER}) hello(id); // silent for so long, all were forgotten
  hello(MONITOR, ROLE_MONITOR);
  Frame outside = makeFrame(100'000);
  outside.params.frequency_hz = 915'000'000;
  tx(2, outside);
  advanceBy(200'000);

  std::vector<DutyReport> reports;
  for (const Sent& s : sentTo(peerOf(MONITOR), MSG_DUTY)) {
    DutyReport d;
    ASSERT_TRUE(decodeDuty(s.bytes.data(), s.bytes.size(), d));
    reports.push_back(d);
  }
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].station_id, 1u);
  EXPECT_EQ(reports[0].frame_id, 1u);
  EXPECT_EQ(reports[0].band_low_hz, 868'700'000u);
  EXPECT_EQ(reports[0].band_high_hz, 869'200'000u);
  EXPECT_EQ(reports[0].limit_ppm, 1'000u);
  EXPECT_EQ(reports[0].hour_airtime_us, DUTY_WINDOW_US) << "only the last hour of it counts";
  EXPECT_EQ(reports[0].flags, DUTY_BREACH);
  EXPECT_EQ(reports[1].station_id, 2u);
  EXPECT_EQ(reports[1].band_low_hz, 0u);
  EXPECT_EQ(reports[1].limit_ppm, 0u);
  EXPECT_EQ(reports[1].flags, 0);
  EXPECT_EQ(medium->stats().duty_breaches, 1u);
  EXPECT_EQ(medium->stats().outside_bands, 1u);
  EXPECT_EQ(medium->stats().intact, 4u) << "both frames reached both other stations";

  auto records = medium->dutyCycle().records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].station, 1u);
  EXPECT_EQ(records[0].breaches, 1u);
  EXPECT_EQ(records[1].station, 2u);
  EXPECT_EQ(records[1].band, nullptr);
}

TEST_F(ModelFixture, withoutDutyCycleNothingIsReported) {
  start(LinkTable::fullMesh(), ReceptionModels{});
  tx(1, makeFrame(100'000));
  advanceBy(200'000);
  EXPECT_TRUE(sentTo(peerOf(MONITOR), MSG_DUTY).empty());
  EXPECT_TRUE(medium->dutyCycle().records().empty());
}
