// The medium decides, for every linked receiver, whether a frame arrives intact, corrupted or not at
// all, and keeps track of who is registered where.

#include "EtherTestSupport.h"

#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <set>

using namespace ether_test;

namespace {

// Takes dBm and dB and stores tenths. Rounding rather than truncating matters: -75.9 * 10 could
// land a hair short of -759 in floating point, and a cast alone would then give -758 and shift the
// capture boundary the cases below probe.
LinkParams linkOf(double rssi, double snr, double loss = 0.0) {
  return LinkParams{int16_t(std::lround(rssi * 10)), int16_t(std::lround(snr * 10)), loss};
}

// Only the listed links exist.
LinkTable sparse(std::initializer_list<std::tuple<uint32_t, uint32_t, LinkParams>> links) {
  // No default is set on this table, so a pair that is not listed has no link at all.
  LinkTable t;
  // The first id is the sender and the second the receiver, so an entry is one direction: {1, 3,
  // p} lets 3 hear 1 but not 1 hear 3.
  for (const auto& [a, b, p] : links) t.set(a, b, p);
  return t;
}

// Apart from the radio ids 1 to 3 that tests register next to the monitor.
constexpr uint32_t MONITOR = 9;

} // namespace

// Two frames reach receiver 3 from senders 1 and 2 (which do not hear each other); the second starts
// `gap_us` after the first.
struct CollisionCase {
  const char* name;
  // Received power in dBm at station 3; only the difference between the two decides capture, since
  // the SNR is fixed at 10 dB, well above the floor.
  double rssi_a, rssi_b;
  uint8_t sf_b;
  uint32_t bw_b;
  // Signed, in Hz, added to the first frame's frequency.
  int32_t freq_offset_b;
  uint64_t gap_us;
  // Outcome codes at receiver 3 for the first and the second frame.
  uint8_t expect_a, expect_b;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of the
// type. Failure messages then show the case name instead of the raw bytes of the struct.
void PrintTo(const CollisionCase& c, std::ostream* os) {
  *os << c.name;
}

class CollisionTest : public MediumFixture, public ::testing::WithParamInterface<CollisionCase> {};

// Both frames last 100 ms, so any gap up to that makes them overlap at station 3. The test reads
// what the station itself receives, which includes an end message for corrupted frames.
TEST_P(CollisionTest, outcomeAtReceiver) {
  const CollisionCase& c = GetParam();
  make(sparse({{1, 3, linkOf(c.rssi_a, 10)}, {2, 3, linkOf(c.rssi_b, 10)}}));
  for (uint32_t id : {1u, 2u, 3u}) hello(id);
  const uint32_t freq = 869'525'000;
  tx(1, makeFrame(100'000, 8, 62'500, freq, "first"));
  advanceBy(c.gap_us);
  // The sum is made in signed 64 bits so that an offset below the base works like one above it:
  // -15'625 gives 869'509'375 Hz.
  tx(2, makeFrame(100'000, c.sf_b, c.bw_b, uint32_t(int64_t(freq) + c.freq_offset_b), "second"));
  // The second frame has 100 ms left from here, so 300 ms ends both whatever the gap.
  advanceBy(300'000);

  auto ends = rxEnds(3);
  // A collision still yields two end messages. They come in order of frame end, and as both
  // airtimes are equal that is the order of the starts: id 1, then id 2.
  ASSERT_EQ(ends.size(), 2u);
  EXPECT_EQ(ends[0].frame_id, 1u);
  EXPECT_EQ(ends[0].outcome, c.expect_a);
  EXPECT_EQ(ends[1].frame_id, 2u);
  EXPECT_EQ(ends[1].outcome, c.expect_b);
  EXPECT_EQ(medium->framesInFlight(), 0u);
}

// Short names for the last two columns of the table.
constexpr uint8_t OK = OUTCOME_INTACT;
constexpr uint8_t BAD = OUTCOME_CORRUPTED;

INSTANTIATE_TEST_SUITE_P(
    Medium, CollisionTest,
    ::testing::Values(
        CollisionCase{"threeDbApartBothLost", -80, -83, 8, 62'500, 0, 10'000, BAD, BAD},
        CollisionCase{"equalStrengthBothLost", -80, -80, 8, 62'500, 0, 10'000, BAD, BAD},
        CollisionCase{"tenDbApartStrongerFirstSurvives", -70, -80, 8, 62'500, 0, 10'000, OK, BAD},
        CollisionCase{"tenDbApartStrongerLatecomerSurvives", -80, -70, 8, 62'500, 0, 10'000, BAD, OK},
        CollisionCase{"sixDbApartIsEnoughToCapture", -70, -76, 8, 62'500, 0, 10'000, OK, BAD},
        CollisionCase{"justUnderSixDbApartBothLost", -70, -75.9, 8, 62'500, 0, 10'000, BAD, BAD},
        CollisionCase{"differentSpreadingFactorsDoNotInterfere", -80, -80, 9, 62'500, 0, 10'000, OK, OK},
        CollisionCase{"differentBandwidthsDoNotInterfere", -80, -80, 8, 125'000, 0, 10'000, OK, OK},
        CollisionCase{"offsetOfAQuarterBandwidthInterferes", -80, -80, 8, 62'500, 15'625, 10'000, BAD, BAD},
        CollisionCase{"offsetBelowByAQuarterBandwidthInterferes", -80, -80, 8, 62'500, -15'625, 10'000, BAD,
                      BAD},
        CollisionCase{"offsetBeyondAQuarterBandwidthDoesNot", -80, -80, 8, 62'500, 15'626, 10'000, OK, OK},
        CollisionCase{"framesOneMicrosecondApartDoNotOverlap", -80, -80, 8, 62'500, 0, 100'001, OK, OK}),
    [](const auto& info) { return std::string(info.param.name); });

// A frame is demodulated down to the floor of its spreading factor and not a tenth of a dB below.
struct FloorCase {
  uint8_t sf;
  // Lowest SNR that is still demodulated, in tenths of a dB: -25 is -2.5 dB.
  int16_t floor_x10;
};

void PrintTo(const FloorCase& c, std::ostream* os) {
  *os << "SF" << int(c.sf);
}

class SnrFloorTest : public MediumFixture, public ::testing::WithParamInterface<FloorCase> {};

TEST_P(SnrFloorTest, deliveredAtTheFloorNotBelow) {
  const FloorCase& c = GetParam();
  // The first round sits exactly on the floor, the second 0.1 dB under it. A new medium per round
  // starts the counters from zero, so below_floor can be compared with 0 or 1.
  for (int below = 0; below <= 1; below++) {
    int16_t snr = int16_t(c.floor_x10 - below);
    make(sparse({{1, 2, LinkParams{-1200, snr, 0}}}));
    hello(1);
    hello(2);
    tx(1, makeFrame(50'000, c.sf));
    advanceBy(60'000);
    // Under the floor the station gets neither a start nor an end: the frame is not reported as
    // corrupted, it only shows in the below_floor counter.
    EXPECT_EQ(rxStarts(2).size(), below ? 0u : 1u) << "SF" << int(c.sf) << " snr x10 " << snr;
    EXPECT_EQ(rxEnds(2).size(), below ? 0u : 1u) << "SF" << int(c.sf) << " snr x10 " << snr;
    EXPECT_EQ(medium->stats().below_floor, below ? 1u : 0u);
  }
}

// The floor drops 2.5 dB with each step of spreading factor, from -2.5 dB at SF5; SF8 is three
// steps on, at -10.0 dB.
INSTANTIATE_TEST_SUITE_P(Medium, SnrFloorTest,
                         ::testing::Values(FloorCase{5, -25}, FloorCase{6, -50}, FloorCase{7, -75},
                                           FloorCase{8, -100}, FloorCase{9, -125}, FloorCase{10, -150},
                                           FloorCase{11, -175}, FloorCase{12, -200}),
                         [](const auto& info) { return "SF" + std::to_string(info.param.sf); });

// Station 2 transmits `offset_us` after (or before, when negative) station 1 starts a 100 ms frame.
struct HalfDuplexCase {
  const char* name;
  int64_t offset_us;
  // Airtime of station 2's own frame; station 1's is fixed at 100 ms.
  uint32_t airtime_us;
  uint8_t expect; // outcome of station 1's frame at station 2
};

void PrintTo(const HalfDuplexCase& c, std::ostream* os) {
  *os << c.name;
}

class HalfDuplexTest : public MediumFixture, public ::testing::WithParamInterface<HalfDuplexCase> {};

// The monitor is needed here because a station that misses a frame while transmitting gets no end
// message for it. The tap tells the reason, and the station's own messages are then checked to
// agree.
TEST_P(HalfDuplexTest, receiverThatTransmitsHearsNothing) {
  const HalfDuplexCase& c = GetParam();
  hello(1);
  hello(2);
  hello(MONITOR, ROLE_MONITOR);
  // The clock only moves forward, so a negative offset is played by sending station 2's frame
  // first. That also swaps the frame ids, which are given in order of sending.
  if (c.offset_us < 0) {
    tx(2, makeFrame(c.airtime_us));
    advanceBy(uint64_t(-c.offset_us));
    tx(1, makeFrame(100'000));
  } else {
    tx(1, makeFrame(100'000));
    advanceBy(uint64_t(c.offset_us));
    tx(2, makeFrame(c.airtime_us));
  }
  advanceBy(300'000);

  // When station 2 went first its frame took id 1 and station 1's got id 2.
  uint32_t frame_of_1 = c.offset_us < 0 ? 2 : 1;
  std::vector<TapRx> at2;
  // The monitor also reports station 2's frame as heard at station 1; only outcomes at station 2
  // matter here.
  for (const TapRx& t : tapRx(MONITOR))
    if (t.receiver_id == 2) at2.push_back(t);
  // Exactly one, since a sender is not a receiver of its own frame.
  ASSERT_EQ(at2.size(), 1u);
  EXPECT_EQ(at2[0].frame_id, frame_of_1);
  EXPECT_EQ(at2[0].outcome, c.expect);

  size_t ends_of_1 = 0;
  for (const RxEnd& e : rxEnds(2)) ends_of_1 += e.frame_id == frame_of_1;
  // A missed frame leaves no end message at the station, an intact one leaves exactly one.
  EXPECT_EQ(ends_of_1, c.expect == OUTCOME_MISSED_TRANSMITTING ? 0u : 1u);
}

// Times relative to the start of station 1's frame: the first case has station 2 on the air from
// -20'000 to -10'000, clear of it; the second from -10'000 to 10'000, across its start. The last
// begins at 100'001, one microsecond after the frame ended, when its outcome is already settled.
INSTANTIATE_TEST_SUITE_P(
    Medium, HalfDuplexTest,
    ::testing::Values(
        HalfDuplexCase{"transmissionEndedBefore", -20'000, 10'000, OUTCOME_INTACT},
        HalfDuplexCase{"stillTransmittingAtTheStart", -10'000, 20'000, OUTCOME_MISSED_TRANSMITTING},
        // Its transmission ends at the very microsecond the frame starts: the frame is missed.
        HalfDuplexCase{"transmissionEndsAsTheFrameStarts", -10'000, 10'000, OUTCOME_MISSED_TRANSMITTING},
        HalfDuplexCase{"startsTransmittingDuringTheFrame", 50'000, 10'000, OUTCOME_MISSED_TRANSMITTING},
        HalfDuplexCase{"startsTransmittingAfterTheFrame", 100'001, 10'000, OUTCOME_INTACT}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(MediumFixture, frameReachesEveryOtherRadioWithItsSettingsAndPayload) {
  hello(1);
  hello(2);
  hello(3);
  hello(MONITOR, ROLE_MONITOR);
  // Drops the welcomes, so the log holds only what the frame causes.
  out.sent.clear();
  Frame f = makeFrame(123'456, 11, 62'500, 869'618'000, "payload bytes");
  tx(1, f);

  // The start message goes out while the TX is being handled, before the clock moves, and no end
  // may be there yet.
  for (uint32_t r : {2u, 3u}) {
    auto starts = rxStarts(r);
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0].sender_id, 1u);
    EXPECT_EQ(starts[0].airtime_us, 123'456u);
    EXPECT_EQ(starts[0].params.spreading_factor, 11);
    EXPECT_EQ(starts[0].params.frequency_hz, 869'618'000u);
    EXPECT_EQ(starts[0].params.sync_word, 0x12);
    EXPECT_EQ(starts[0].params.preamble_symbols, 32);
    // The values of the default link, -70.0 dBm and 10.0 dB, in tenths.
    EXPECT_EQ(starts[0].rssi_x10, -700);
    EXPECT_EQ(starts[0].snr_x10, 100);
    EXPECT_EQ(starts[0].payload_len, f.payload_len);
    EXPECT_TRUE(rxEnds(r).empty());
  }
  // Neither the sender nor a monitor counts as a receiver; monitors learn of frames through tap
  // messages.
  EXPECT_TRUE(rxStarts(1).empty());
  EXPECT_TRUE(rxStarts(MONITOR).empty());

  // One microsecond short of the airtime: nothing has ended, and the medium must name the next
  // microsecond as the moment it wants to be called again.
  advanceBy(123'455);
  EXPECT_TRUE(rxEnds(2).empty());
  EXPECT_EQ(medium->nextDueUs(), now + 1);
  advanceBy(1);
  for (uint32_t r : {2u, 3u}) {
    auto ends = rxEnds(r);
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0].outcome, OUTCOME_INTACT);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(ends[0].payload), ends[0].payload_len),
              "payload bytes");
    // The header of an end message names the station it is meant for, not the sender.
    auto header = sentTo(peerOf(r), MSG_RX_END)[0].header();
    EXPECT_EQ(header.node_id, r);
  }
}

TEST_F(MediumFixture, monitorSeesEveryTransmissionAndEveryOutcome) {
  hello(1);
  hello(2);
  hello(3);
  hello(MONITOR, ROLE_MONITOR);
  uint64_t t0 = now;
  Frame f = makeFrame(40'000, 7);
  tx(1, f);
  advanceBy(50'000);

  auto taps = sentTo(peerOf(MONITOR), MSG_TAP_TX);
  ASSERT_EQ(taps.size(), 1u);
  // The two taps use the header differently: a TAP_TX carries the sender's id there, a TAP_RX the
  // monitor's own id, with the receiver in the body.
  EXPECT_EQ(taps[0].header().node_id, 1u); // the sender
  TapTx tap;
  ASSERT_TRUE(decodeTapTx(taps[0].bytes.data(), taps[0].bytes.size(), tap));
  EXPECT_EQ(tap.time_us, t0);
  EXPECT_EQ(tap.frame_id, 1u);
  EXPECT_EQ(tap.frame.airtime_us, 40'000u);
  EXPECT_EQ(0, std::memcmp(tap.frame.payload, f.payload, f.payload_len));

  auto rx = tapRx(MONITOR);
  // One outcome for each of the two other radios; the monitor has none of its own.
  ASSERT_EQ(rx.size(), 2u);
  std::set<uint32_t> receivers;
  for (const TapRx& t : rx) {
    receivers.insert(t.receiver_id);
    EXPECT_EQ(t.frame_id, 1u);
    // Outcomes are stamped with the end of the frame, t0 + 40'000, although the clock was moved on
    // to t0 + 50'000 in one step.
    EXPECT_EQ(t.time_us, t0 + 40'000);
    EXPECT_EQ(t.outcome, OUTCOME_INTACT);
    EXPECT_EQ(t.rssi_x10, -700);
  }
  // Compared as a set, so the order in which the medium visits receivers stays free.
  EXPECT_EQ(receivers, (std::set<uint32_t>{2, 3}));
  EXPECT_EQ(sentTo(peerOf(MONITOR), MSG_TAP_RX)[0].header().node_id, MONITOR);
}

TEST_F(MediumFixture, helloIsAnsweredWithServerTime) {
  hello(4);
  auto w = sentTo(peerOf(4), MSG_WELCOME);
  ASSERT_EQ(w.size(), 1u);
  uint64_t t;
  ASSERT_TRUE(decodeWelcome(w[0].bytes.data(), w[0].bytes.size(), t));
  EXPECT_EQ(t, now);
  EXPECT_EQ(w[0].header().node_id, 4u);
}

TEST_F(MediumFixture, fullLossDeliversNothing) {
  LinkTable t;
  t.setDefault(linkOf(-70, 10, 1.0));
  make(t);
  hello(1);
  hello(2);
  hello(MONITOR, ROLE_MONITOR);
  for (int i = 0; i < 50; i++) {
    // 1 ms frames sent 2 ms apart do not overlap, so loss is the only thing that can stop them.
    tx(1, makeFrame(1'000));
    advanceBy(2'000);
  }
  EXPECT_TRUE(rxStarts(2).empty());
  EXPECT_TRUE(rxEnds(2).empty());
  // A frame lost on the link gives no outcome even to monitors. They see it sent, and the loss
  // itself is visible only in the counter: 50 frames to one receiver make 50.
  EXPECT_TRUE(tapRx(MONITOR).empty());
  EXPECT_EQ(sentTo(peerOf(MONITOR), MSG_TAP_TX).size(), 50u);
  EXPECT_EQ(medium->stats().lost, 50u);
}

namespace {

// Which (frame, receiver) pairs a run with half loss delivered.
std::vector<std::pair<uint32_t, uint32_t>> halfLossRun(uint64_t seed) {
  Capture out;
  LinkTable t;
  t.setDefault(LinkParams{-700, 100, 0.5});
  // The seed is the only thing that differs between runs, so the result depends on the loss draws
  // alone.
  Medium m(out, t, seed, trustingLimits());
  uint64_t now = 1'000'000;
  uint8_t b[MAX_MESSAGE_SIZE];
  for (uint32_t id = 1; id <= 4; id++)
    m.handleDatagram(now, peerOf(id), true, b, encodeHello(b, id, ROLE_RADIO));
  // The four stations take turns, 25 frames each, and each frame has three possible receivers: 300
  // draws. The whole run lasts 200 ms, so the stations need not register again.
  for (int i = 0; i < 100; i++) {
    uint32_t sender = uint32_t(1 + i % 4);
    m.handleDatagram(now, peerOf(sender), true, b, encodeTx(b, sender, makeFrame(1'000)));
    // Twice the airtime, so frames do not overlap and a missing pair can only be a loss.
    now += 2'000;
    m.advance(now);
  }
  std::vector<std::pair<uint32_t, uint32_t>> got;
  for (const Sent& s : out.sent) {
    RxEnd e;
    // The header's node id is the receiver, which completes the (frame, receiver) pair.
    if (s.header().type == MSG_RX_END && decodeRxEnd(s.bytes.data(), s.bytes.size(), e))
      got.push_back({e.frame_id, s.header().node_id});
  }
  return got;
}

} // namespace

TEST(MediumLoss, seededLossRepeatsWithTheSameSeedOnly) {
  auto a = halfLossRun(7);
  EXPECT_EQ(a, halfLossRun(7));
  EXPECT_NE(a, halfLossRun(8));
  // 300 linked receptions at half loss.
  EXPECT_GT(a.size(), 110u);
  // The mean is 150 with a standard deviation of sqrt(300 / 4), about 8.7, so both bounds lie some
  // 4.6 deviations away.
  EXPECT_LT(a.size(), 190u);
}

TEST_F(MediumFixture, linkMessageChangesLinksWhileRunning) {
  make(sparse({}));
  hello(1);
  hello(2);
  tx(1, makeFrame(1'000));
  advanceBy(2'000);
  EXPECT_TRUE(rxStarts(2).empty()) << "no link yet";

  // Flags of 0 set the direction from 1 to 2 only, in tenths of dBm and dB: -95.3 dBm and -3.1 dB.
  link(1, 2, 0, -953, -31);
  tx(1, makeFrame(1'000));
  advanceBy(2'000);
  tx(2, makeFrame(1'000));
  advanceBy(2'000);
  auto starts = rxStarts(2);
  // The log was not cleared, so a count of one also confirms that the frame sent before the link
  // existed left no trace.
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].rssi_x10, -953);
  EXPECT_EQ(starts[0].snr_x10, -31);
  EXPECT_TRUE(rxStarts(1).empty()) << "one way only";

  // Overwrites the existing direction and adds the reverse one in a single message.
  link(1, 2, LINK_BOTH_DIRECTIONS, -800, 50);
  tx(2, makeFrame(1'000));
  advanceBy(2'000);
  ASSERT_EQ(rxStarts(1).size(), 1u);
  EXPECT_EQ(rxStarts(1)[0].rssi_x10, -800);

  link(1, 2, LINK_BOTH_DIRECTIONS | LINK_REMOVE, 0, 0);
  // Starts from the earlier steps are still in the log and would hide whether the removal worked.
  out.sent.clear();
  tx(1, makeFrame(1'000));
  advanceBy(2'000);
  tx(2, makeFrame(1'000));
  advanceBy(2'000);
  EXPECT_TRUE(rxStarts(1).empty());
  EXPECT_TRUE(rxStarts(2).empty());
}

TEST_F(MediumFixture, removedLinkOverridesTheDefault) {
  hello(1);
  hello(2);
  hello(3);
  // With a default link in force, removal has to be remembered for this pair; merely deleting an
  // entry would let the pair fall back to the default. Station 3 still hears station 1 through
  // that default.
  link(1, 2, LINK_REMOVE, 0, 0);
  tx(1, makeFrame(1'000));
  advanceBy(2'000);
  EXPECT_TRUE(rxStarts(2).empty());
  EXPECT_EQ(rxStarts(3).size(), 1u);
}

TEST_F(MediumFixture, linkFromAnotherHostOrMalformedIsIgnored) {
  hello(1);
  hello(2);
  // Links may be changed only by a sender on the medium's own host. Loss is in tenths of a
  // percent, so the 1001 in the next message is just past the maximum.
  link(1, 2, LINK_REMOVE, 0, 0, 0, /*own_host=*/false);
  link(1, 2, LINK_REMOVE, 0, 0, 1001); // loss beyond 100 %
  EXPECT_EQ(medium->stats().datagrams_ignored, 2u);
  tx(1, makeFrame(1'000));
  EXPECT_EQ(rxStarts(2).size(), 1u);
}

TEST_F(MediumFixture, silentStationIsForgottenAfterTenSeconds) {
  hello(1);
  hello(2);
  // The limit is inclusive: a station silent for FORGET_AFTER_US - 1 is still known, and the next
  // microsecond removes it.
  advanceBy(FORGET_AFTER_US - 1);
  EXPECT_TRUE(medium->station(2));
  hello(1); // 1 keeps itself alive
  advanceBy(1);
  EXPECT_FALSE(medium->station(2));
  ASSERT_TRUE(medium->station(1));

  out.sent.clear();
  tx(1, makeFrame(1'000));
  tx(2, makeFrame(1'000)); // no longer registered
  advanceBy(2'000);
  // Station 1 has no other radio left to reach, and the TX under the forgotten id 2 is not taken,
  // so only one frame is counted and nothing is sent.
  EXPECT_TRUE(out.sent.empty());
  EXPECT_EQ(medium->stats().frames, 1u);

  advanceBy(FORGET_AFTER_US);
  EXPECT_EQ(medium->stationCount(), 0u);
  // With no stations and no frames in flight there is nothing left to wait for.
  EXPECT_EQ(medium->nextDueUs(), NEVER);
}

TEST_F(MediumFixture, anIdStaysWithTheAddressThatHoldsItWhileThatAddressIsThere) {
  hello(1);
  hello(2);
  const Peer thief{0x7F000001, 45000};
  // A HELLO for 2 every 50 ms from elsewhere, for a second: never welcomed, never moved.
  for (int i = 0; i < 20; i++) {
    hello(2, ROLE_RADIO, thief);
    advanceBy(50'000);
  }
  ASSERT_TRUE(medium->station(2));
  EXPECT_EQ(medium->station(2)->peer, peerOf(2));
  EXPECT_TRUE(sentTo(thief, MSG_WELCOME).empty());
  // A claim on an occupied id is counted as held, separately from refused_hello, which counts
  // registrations turned away by a limit.
  EXPECT_EQ(medium->stats().held_hello, 20u);
  EXPECT_EQ(medium->stats().refused_hello, 0u);
  // The holder is asked whether it is still there, at most every PROBE_EVERY_US: once for its own
  // HELLO and ten times for the claims.
  EXPECT_EQ(sentTo(peerOf(2), MSG_WELCOME).size(), 11u);

  tx(1, makeFrame(1'000));
  EXPECT_EQ(rxStarts(2).size(), 1u);
  EXPECT_TRUE(sentTo(thief, MSG_RX_START).empty());
  // A TX must come from the address its id is registered at, so the frame count stays at 1.
  tx(2, makeFrame(1'000), thief); // foreign
  EXPECT_EQ(medium->stats().frames, 1u);
}

TEST_F(MediumFixture, anIdMovesOnlyOnceItsHolderSaidByeFellSilentOrIsUnreachableWhileClaimed) {
  const Peer thief{0x7F000001, 45000};
  struct Case {
    const char* what;
    std::function<void()> step; // after station 2 registered at its own address
    // Whether id 2 ends up at the claiming address.
    bool moves;
  };
  const std::vector<Case> cases = {
      {"holder said BYE",
       [&] {
         // BYE frees the id, so the next HELLO from elsewhere is an ordinary registration.
         bye(2);
         hello(2, ROLE_RADIO, thief);
       },
       true},
      {"holder silent for the forget time",
       [&] {
         // Claims do not count as a sign of life from the holder. At FORGET_AFTER_US - 1 the
         // second one is still held; a microsecond later the holder is forgotten and the third
         // registers. Station 1 says HELLO in between so that it survives the same wait.
         hello(2, ROLE_RADIO, thief);
         advanceBy(FORGET_AFTER_US - 1);
         hello(1);
         hello(2, ROLE_RADIO, thief);
         advanceBy(1);
         hello(2, ROLE_RADIO, thief);
       },
       true},
      {"holder unreachable while claimed: moved at once, welcomed without another HELLO",
       [&] {
         // The medium remembers the claim, so it can hand the id over and send the welcome itself
         // as soon as the holder's address is reported unreachable.
         hello(2, ROLE_RADIO, thief);
         medium->handleUnreachable(now, peerOf(2));
       },
       true},
      {"holder unreachable with no claim", [&] { medium->handleUnreachable(now, peerOf(2)); }, false},
      {"holder unreachable after the claim lapsed",
       [&] {
         hello(2, ROLE_RADIO, thief);
         // One microsecond past the time a claim is kept. Without a live claim an unreachable
         // report changes nothing: the holder stays registered.
         advanceBy(CLAIM_KEEP_US + 1);
         medium->handleUnreachable(now, peerOf(2));
       },
       false},
      {"holder heard again after the claim",
       [&] {
         hello(2, ROLE_RADIO, thief);
         // A HELLO from the holder cancels the pending claim, so the later report finds nobody to
         // hand the id to.
         hello(2);
         medium->handleUnreachable(now, peerOf(2));
       },
       false},
      {"another address unreachable",
       [&] {
         hello(2, ROLE_RADIO, thief);
         // The report is about station 1's address, where no id is claimed: neither station may
         // move or vanish.
         medium->handleUnreachable(now, peerOf(1));
       },
       false},
  };
  for (const Case& c : cases) {
    // A new medium for each case; the steps reach it through the fixture, so they act on the
    // current one and not on the one that existed when the table was built.
    make(LinkTable::fullMesh());
    hello(1);
    hello(2);
    c.step();
    ASSERT_TRUE(medium->station(2)) << c.what;
    EXPECT_EQ(medium->station(2)->peer, c.moves ? thief : peerOf(2)) << c.what;
    // At most one welcome: the claims that were held must not have been answered.
    EXPECT_EQ(sentTo(thief, MSG_WELCOME).size(), c.moves ? 1u : 0u) << c.what;
    EXPECT_TRUE(medium->station(1)) << c.what;
    EXPECT_EQ(medium->stationCount(), 2u) << c.what;

    out.sent.clear();
    hello(1);
    tx(1, makeFrame(1'000));
    // Delivery must follow the registration. rxStarts(2) looks at station 2's original address, so
    // it has to be empty once the id has moved.
    EXPECT_EQ(sentTo(thief, MSG_RX_START).size(), c.moves ? 1u : 0u) << c.what;
    EXPECT_EQ(rxStarts(2).size(), c.moves ? 0u : 1u) << c.what;
  }
}

TEST_F(MediumFixture, byeForgetsAtOnceButOnlyFromTheStationItself) {
  hello(1);
  hello(2);
  // Right id, wrong address: the station stays.
  bye(2, Peer{0x7F000001, 45000});
  EXPECT_TRUE(medium->station(2));
  bye(2);
  EXPECT_FALSE(medium->station(2));
  tx(1, makeFrame(1'000));
  advanceBy(2'000);
  EXPECT_TRUE(rxStarts(2).empty());
  EXPECT_TRUE(rxEnds(2).empty());
}

TEST_F(MediumFixture, monitorNeverTransmits) {
  hello(1);
  hello(MONITOR, ROLE_MONITOR);
  tx(MONITOR, makeFrame(1'000));
  EXPECT_EQ(medium->stats().frames, 0u);
  EXPECT_TRUE(rxStarts(1).empty());
}

TEST_F(MediumFixture, malformedAndForeignDatagramsAreIgnored) {
  hello(1);
  hello(2);
  out.sent.clear();
  uint8_t good_hello[MAX_MESSAGE_SIZE];
  // Id 3 is not registered, so a damaged HELLO that slipped through would show as a third station
  // at the end.
  size_t hello_len = encodeHello(good_hello, 3, ROLE_RADIO);
  uint8_t good_tx[MAX_MESSAGE_SIZE];
  size_t tx_len = encodeTx(good_tx, 1, makeFrame(1'000, 8, 62'500, 869'525'000, "abc"));

  // Copies a valid message and overwrites one byte, so each case fails for that one reason.
  auto variant = [](const uint8_t* b, size_t len, size_t at, uint8_t value) {
    std::vector<uint8_t> v(b, b + len);
    v[at] = value;
    return v;
  };
  // In the header, offsets 0, 4, 5 and 6 hold magic, version, type and node id; in a TX body, 8, 9
  // and 19 hold spreading factor, coding rate and payload length. The payload is "abc", so a
  // length of 4 claims one byte more than arrives. These offsets must follow any change of the
  // wire layout.
  std::vector<std::pair<const char*, std::vector<uint8_t>>> cases = {
      {"empty", {}},
      {"shorter than a header", std::vector<uint8_t>(good_hello, good_hello + 9)},
      {"other magic", variant(good_hello, hello_len, 0, 'X')},
      {"other version", variant(good_hello, hello_len, 4, 2)},
      {"type zero", variant(good_hello, hello_len, 5, 0)},
      {"unknown type", variant(good_hello, hello_len, 5, 10)},
      {"hello without role", std::vector<uint8_t>(good_hello, good_hello + HEADER_SIZE)},
      {"hello with unknown role", variant(good_hello, hello_len, HEADER_SIZE, 2)},
      {"welcome sent to the server", variant(good_hello, hello_len, 5, MSG_WELCOME)},
      {"tx one byte short", std::vector<uint8_t>(good_tx, good_tx + tx_len - 1)},
      {"tx payload length too long", variant(good_tx, tx_len, HEADER_SIZE + 19, 4)},
      {"tx spreading factor 13", variant(good_tx, tx_len, HEADER_SIZE + 8, 13)},
      {"tx spreading factor 4", variant(good_tx, tx_len, HEADER_SIZE + 8, 4)},
      {"tx coding rate 9", variant(good_tx, tx_len, HEADER_SIZE + 9, 9)},
      {"tx from an unregistered id", variant(good_tx, tx_len, 6, 77)},
  };
  std::vector<uint8_t> with_extra(good_hello, good_hello + hello_len);
  with_extra.push_back(0);
  cases.push_back({"hello with a trailing byte", with_extra});
  with_extra.resize(1500, 0);
  cases.push_back({"oversized hello", with_extra});

  uint64_t ignored = medium->stats().datagrams_ignored;
  for (const auto& [name, bytes] : cases) {
    // Sent from station 1's registered address, so a damaged TX is turned down for its content and
    // not for where it comes from.
    deliver(bytes.data(), bytes.size(), peerOf(1));
    EXPECT_TRUE(out.sent.empty()) << name;
    // Exactly one more per case: counted once, not twice and not silently dropped.
    EXPECT_EQ(medium->stats().datagrams_ignored, ++ignored) << name;
  }
  EXPECT_EQ(medium->stats().frames, 0u);
  EXPECT_EQ(medium->stationCount(), 2u);

  tx(1, makeFrame(1'000));
  EXPECT_EQ(rxStarts(2).size(), 1u) << "still serving";
}

TEST_F(MediumFixture, mutatedDatagramsNeverBreakTheMedium) {
  // One mutated airtime of an hour would keep station 1 off the air for the rest of the run: the
  // rule that a radio sends one frame at a time has tests of its own (and the fuzz target keeps it).
  MediumLimits limits = trustingLimits();
  limits.one_frame_at_a_time = false;
  make(LinkTable::fullMesh(), 1, limits);
  // A fixed seed makes a failure repeatable.
  std::mt19937 rng(12345);
  hello(1);
  hello(2);
  hello(MONITOR, ROLE_MONITOR);
  uint8_t seeds[4][MAX_MESSAGE_SIZE];
  size_t lens[4] = {encodeHello(seeds[0], 3, ROLE_RADIO), encodeTx(seeds[1], 1, makeFrame(5'000)),
                    encodeLink(seeds[2], 0, LinkChange{1, 2, 1, -900, 20, 100}), encodeBye(seeds[3], 2)};
  for (int i = 0; i < 20'000; i++) {
    int k = int(rng() % 4);
    std::vector<uint8_t> d(seeds[k], seeds[k] + lens[k]);
    // Counts down to zero inclusive, so one to three bytes are overwritten.
    for (int flips = int(rng() % 3); flips >= 0; flips--) d[rng() % d.size()] = uint8_t(rng());
    // One message in four is cut or padded with zeros to a length from 0 to 7 beyond its own. This
    // must come after the overwriting, which takes a remainder by d.size() and could otherwise
    // divide by zero.
    if (rng() % 4 == 0) d.resize(rng() % (d.size() + 8));
    deliver(d.data(), d.size(), peerOf(uint32_t(1 + rng() % 3)));
    advanceBy(rng() % 3'000);
  }
  advanceBy(uint64_t(UINT32_MAX) + 1); // past the longest airtime a TX can claim
  EXPECT_EQ(medium->framesInFlight(), 0u);
  EXPECT_EQ(medium->stationCount(), 0u);
  EXPECT_GT(medium->stats().frames, 100u) << "mutations must also reach the paths past the checks";
  EXPECT_GT(medium->stats().datagrams_ignored, 1000u);
  hello(1);
  hello(2);
  out.sent.clear();
  // Mutated LINK messages may have altered or removed this link during the run, so it is set to
  // known values before the final check.
  link(1, 2, LINK_BOTH_DIRECTIONS, -700, 100);
  tx(1, makeFrame(1'000));
  advanceBy(1'000);
  ASSERT_EQ(rxEnds(2).size(), 1u);
  EXPECT_EQ(rxEnds(2)[0].outcome, OUTCOME_INTACT);
}

namespace {

// A frame with the room's settings claiming the airtime they give, or that one changed by `delta_us`.
Frame honestFrame(int64_t delta_us = 0, uint16_t preamble = 32, uint32_t bw = 62'500, uint8_t sf = 8) {
  Frame f = makeFrame(0, sf, bw);
  f.params.preamble_symbols = preamble;
  // Computed last because it depends on the preamble set above. The cast keeps the low 32 bits:
  // 65'535 symbols of SF12 at 7'812 Hz take over nine hours, far beyond what 32 bits of
  // microseconds hold, so that frame carries a wrapped airtime that cannot match.
  f.airtime_us = uint32_t(int64_t(expectedAirtimeUs(f)) + delta_us);
  return f;
}

// Mind the order: checkingLimits(2, 6, 3) means two ids per address, six stations and three ids
// per host. Limits not set here keep their defaults, with the airtime and one-frame checks in
// force.
MediumLimits checkingLimits(size_t per_address = 16, size_t stations = 1024, size_t per_host = 1024) {
  MediumLimits l;
  l.ids_per_address = per_address;
  l.ids_per_host = per_host;
  l.stations = stations;
  return l;
}

} // namespace

TEST(MediumAirtime, computedAsTheChipComputesIt) {
  // SF8 at 62.5 kHz (4.096 ms symbols), 32 preamble symbols, CRC on, 5 payload bytes: 32 + 4.25
  // preamble and sync, 8 + 2 * 5 payload symbols.
  Frame f = makeFrame(0, 8, 62'500);
  // 54.25 symbols of 4'096 us.
  EXPECT_EQ(expectedAirtimeUs(f), 222'208u);
  // A symbol of 16 ms or more turns on low data rate optimisation: SF12 at 125 kHz is 32.768 ms,
  // 8 + 4.25 preamble symbols and 8 + 5 payload symbols (ceil(36 / 40) blocks, not ceil(36 / 48)).
  Frame slow = makeFrame(0, 12, 125'000);
  slow.params.preamble_symbols = 8;
  // 25.25 symbols of 32'768 us.
  EXPECT_EQ(expectedAirtimeUs(slow), 827'392u);
}

TEST_F(MediumFixture, aTxClaimingAnotherAirtimeIsRefusedCountedAndShownToMonitors) {
  make(LinkTable::fullMesh(), 1, checkingLimits());
  hello(1);
  hello(2);
  hello(MONITOR, ROLE_MONITOR);
  // 222'208 us, so the accepted deviation of 1 in 1'000 is 222 us and the refused one of 2 in
  // 1'000 is 444 us.
  const uint64_t exact = expectedAirtimeUs(honestFrame());
  auto claiming = [](uint32_t airtime_us) {
    Frame f = honestFrame();
    f.airtime_us = airtime_us;
    return f;
  };
  struct Case {
    const char* what;
    Frame frame;
    bool refused;
  } cases[] = {
      {"exact", honestFrame(), false},
      {"1 us per 1,000 long", honestFrame(int64_t(exact / 1000)), false},
      {"1 us per 1,000 short", honestFrame(-int64_t(exact / 1000)), false},
      {"2 us per 1,000 long", honestFrame(int64_t(2 * exact / 1000)), true},
      {"90 s claimed", claiming(90'000'000), true},
      {"nothing claimed", claiming(0), true},
      {"longer than the field holds", honestFrame(0, 65'535, 7'812, 12), true},
  };
  uint64_t refused = 0, accepted = 0;
  for (const Case& c : cases) {
    out.sent.clear();
    tx(1, c.frame);
    // Long enough for an accepted frame to end and report its outcome.
    advanceBy(5'000'000);
    (c.refused ? refused : accepted)++;
    EXPECT_EQ(medium->stats().refused_airtime, refused) << c.what;
    EXPECT_EQ(medium->stats().frames, accepted) << c.what;
    EXPECT_EQ(rxStarts(2).size(), c.refused ? 0u : 1u) << c.what;
    auto taps = tapRx(MONITOR);
    ASSERT_EQ(taps.size(), 1u) << c.what;
    EXPECT_EQ(taps[0].outcome, c.refused ? OUTCOME_REFUSED : OUTCOME_INTACT) << c.what;
    // A refusal is reported as an outcome at the sender itself, since no receiver is involved; the
    // monitor gets the TAP_TX either way.
    EXPECT_EQ(taps[0].receiver_id, c.refused ? 1u : 2u) << c.what;
    EXPECT_EQ(sentTo(peerOf(MONITOR), MSG_TAP_TX).size(), 1u) << c.what;
    // Each round takes 5 s, so without a refresh the second one would reach the forget time.
    hello(1);
    hello(2);
    hello(MONITOR, ROLE_MONITOR);
  }
  EXPECT_EQ(medium->framesInFlight(), 0u);
}

TEST_F(MediumFixture, registrationsAreLimitedPerAddressPerHostAndInAll) {
  make(LinkTable::fullMesh(), 1, checkingLimits(2, 6, 3));
  constexpr uint32_t HOST_A = 0x7F000001, HOST_B = 0x0A000001, HOST_C = 0x0A000002;
  const Peer shared{HOST_A, 47000};
  // Clears the log first, so the result tells whether this very HELLO was answered.
  auto welcomed = [&](uint32_t id, Peer from) {
    out.sent.clear();
    hello(id, ROLE_RADIO, from);
    return !sentTo(from, MSG_WELCOME).empty();
  };
  EXPECT_TRUE(welcomed(10, shared));
  EXPECT_TRUE(welcomed(11, shared));
  EXPECT_FALSE(welcomed(12, shared)); // a third id at one address
  EXPECT_TRUE(welcomed(11, shared));  // a refresh is always answered
  EXPECT_TRUE(welcomed(12, Peer{HOST_A, 47001}));
  EXPECT_FALSE(welcomed(13, Peer{HOST_A, 47002})); // a fourth id on one host, whatever its port
  EXPECT_EQ(medium->stats().refused_hello, 2u);

  EXPECT_TRUE(welcomed(1, Peer{HOST_B, 1}));
  EXPECT_TRUE(welcomed(2, Peer{HOST_B, 2}));
  EXPECT_TRUE(welcomed(3, Peer{HOST_C, 1}));
  // Host C holds only one id and the address is new, so only the total of six (three on host A,
  // two on B, one on C) can refuse it.
  EXPECT_FALSE(welcomed(4, Peer{HOST_C, 2})); // a seventh station
  EXPECT_EQ(medium->stats().refused_hello, 3u);
  EXPECT_FALSE(medium->station(4));
  EXPECT_EQ(medium->stationCount(), 6u);

  // Stations that leave or fall silent give their places back.
  bye(10, shared);
  EXPECT_TRUE(welcomed(13, Peer{HOST_A, 47002}));
  advanceBy(FORGET_AFTER_US);
  EXPECT_EQ(medium->stationCount(), 0u);
  // Fills the same address and host limits again, which works only if their counts dropped to zero
  // when the stations were forgotten.
  EXPECT_TRUE(welcomed(14, shared));
  EXPECT_TRUE(welcomed(15, shared));
  EXPECT_TRUE(welcomed(16, Peer{HOST_A, 47003}));
  EXPECT_TRUE(welcomed(4, Peer{HOST_C, 2}));
}

TEST_F(MediumFixture, aRadioSendsOneFrameAtATimeWithinTheSkewAllowance) {
  const Frame f = honestFrame();
  const int64_t T = int64_t(f.airtime_us);
  // Read from the defaults, which checkingLimits leaves alone, so the boundary cases follow the
  // limit if it changes.
  const int64_t SKEW = int64_t(MediumLimits{}.tx_skew_us);
  struct Case {
    const char* what;
    int64_t gap_us; // from the first frame's arrival to the second's
    bool refused;
  } cases[] = {
      {"after the first ended", T, false},
      {"early by the allowance", T - SKEW, false},
      {"earlier than that", T - SKEW - 1, true},
      {"at once", 0, true},
  };
  for (const Case& c : cases) {
    make(LinkTable::fullMesh(), 1, checkingLimits());
    hello(1);
    hello(2);
    hello(MONITOR, ROLE_MONITOR);
    tx(1, f);
    advanceBy(uint64_t(c.gap_us));
    // Leaves only what the second frame causes; the clock does not move after it, so a tap outcome
    // here can only be a refusal.
    out.sent.clear();
    tx(1, f);
    EXPECT_EQ(medium->stats().refused_busy, c.refused ? 1u : 0u) << c.what;
    EXPECT_EQ(medium->stats().frames, c.refused ? 1u : 2u) << c.what;
    EXPECT_EQ(rxStarts(2).size(), c.refused ? 0u : 1u) << c.what;
    EXPECT_EQ(sentTo(peerOf(MONITOR), MSG_TAP_TX).size(), 1u) << c.what;
    auto taps = tapRx(MONITOR);
    ASSERT_EQ(taps.size(), c.refused ? 1u : 0u) << c.what;
    if (c.refused) {
      EXPECT_EQ(taps[0].outcome, OUTCOME_REFUSED) << c.what;
      EXPECT_EQ(taps[0].receiver_id, 1u) << c.what;
    }
  }
}

TEST_F(MediumFixture, aStationSendingFasterThanItsAirtimeGetsNoMoreAirThanOneRadio) {
  make(LinkTable::fullMesh(), 1, checkingLimits());
  hello(1);
  hello(2);
  // SF7 at 500 kHz has 256 us symbols: 12.25 of preamble and 18 of payload make 7'744 us, so the
  // loop below offers about 15 frames per airtime.
  const Frame f = honestFrame(0, 8, 500'000, 7);
  const double T = f.airtime_us;
  // 2,000 frames a second for a second: a radio could have sent (1 s + allowance) / T of them.
  for (int i = 0; i < 2000; i++) {
    tx(1, f);
    advanceBy(500);
  }
  const double could = (1'000'000.0 + double(MediumLimits{}.tx_skew_us)) / T;
  // The allowance lets the station run ahead once, not once per frame; 1.5 covers the part frames
  // at either end.
  EXPECT_NEAR(double(medium->stats().frames), could, 1.5);
  EXPECT_EQ(medium->stats().frames + medium->stats().refused_busy, 2000u);
  // Accepted frames can pile up only by as much as the allowance, plus the one being sent and one
  // for rounding.
  EXPECT_LE(double(medium->framesInFlight()), 2 + double(MediumLimits{}.tx_skew_us) / T);
  // Another station's frames are taken as ever.
  const uint64_t frames = medium->stats().frames, refused = medium->stats().refused_busy;
  // The busy time is kept per station, so one that floods does not hold up another.
  tx(2, f);
  EXPECT_EQ(medium->stats().frames, frames + 1);
  EXPECT_EQ(medium->stats().refused_busy, refused);
}

TEST_F(MediumFixture, monitorsAreLimitedOnTheirOwn) {
  MediumLimits limits = checkingLimits();
  limits.monitors = 2;
  make(LinkTable::fullMesh(), 1, limits);
  // A port of 0 stands for the id's usual address, both in sending and in looking for the answer.
  auto welcomed = [&](uint32_t id, uint8_t role, Peer from = {0, 0}) {
    out.sent.clear();
    hello(id, role, from);
    return !sentTo(from.port ? from : peerOf(id), MSG_WELCOME).empty();
  };
  EXPECT_TRUE(welcomed(20, ROLE_MONITOR));
  EXPECT_TRUE(welcomed(21, ROLE_MONITOR));
  EXPECT_FALSE(welcomed(22, ROLE_MONITOR)); // a third monitor
  EXPECT_TRUE(welcomed(21, ROLE_MONITOR));  // a refresh
  EXPECT_TRUE(welcomed(22, ROLE_RADIO));    // radios are not monitors
  // Changing role through a refresh is held to the monitor limit as well, so it counts as the
  // second refusal.
  EXPECT_FALSE(welcomed(22, ROLE_MONITOR)); // nor may one turn into a third
  EXPECT_EQ(medium->stats().refused_hello, 2u);
  EXPECT_EQ(medium->monitors().size(), 2u);
  bye(20);
  EXPECT_TRUE(welcomed(23, ROLE_MONITOR));
}
