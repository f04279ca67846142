// The dispatcher: weak floods wait by score, the transmitter keeps to its airtime budget and listens
// before it talks, a stuck transmission is given up, errors are flagged, and the due time it reports
// is exact, also past 2^32 ms of uptime.

#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <vector>

#include <Dispatcher.h>
#include <SimAir.h>

namespace {

// A dispatcher whose onRecvPacket records each packet and answers as the test says.
class ProbeDispatcher : public sim::NodeParts, public mesh::Dispatcher {
 public:
  ProbeDispatcher(sim::SimAir& air, sim::SimRadio& r)
      : sim::NodeParts(7), mesh::Dispatcher(r, air.clock(), pool), radio(r), clock(air.clock()) {
    air.addNode(*this, &pool, "probe");
    begin();
  }

  struct Recv {
    unsigned long at;
    uint8_t route;
    float score;
  };
  std::vector<Recv> received;
  std::vector<unsigned long> tx_done, tx_failed;
  int raw_frames = 0;
  float last_score = 0;
  mesh::DispatcherAction answer = ACTION_RELEASE;
  int forced_rx_delay = -1; // negative: the default formula
  float budget_factor = 1.0f;
  int agc_interval = 0;
  unsigned long window_ms = 3600000;

  // Queues a small direct packet.
  void queueDirect(uint8_t priority = 0, uint32_t delay = 0) {
    mesh::Packet* p = obtainNewPacket();
    ASSERT_NE(p, nullptr);
    p->header = (PKT_RAW << PH_TYPE_SHIFT) | ROUTE_DIRECT;
    p->payload_len = 10;
    sendPacket(p, priority, delay);
  }

  using mesh::Dispatcher::next_tx_time;
  using mesh::Dispatcher::tx_budget_ms;

  sim::SimRadio& radio;
  sim::SimClock& clock;

 protected:
  mesh::DispatcherAction onRecvPacket(mesh::Packet* pkt) override {
    received.push_back(Recv{clock.getMillis(), pkt->getRouteType(), last_score});
    return answer;
  }
  void logRxRaw(float, float, const uint8_t[], int) override { raw_frames++; }
  void logRx(mesh::Packet*, int, float score) override { last_score = score; }
  void logTx(mesh::Packet*, int) override { tx_done.push_back(clock.getMillis()); }
  void logTxFail(mesh::Packet*, int) override { tx_failed.push_back(clock.getMillis()); }
  int calcRxDelay(float score, uint32_t air_time) override {
    return forced_rx_delay >= 0 ? forced_rx_delay : mesh::Dispatcher::calcRxDelay(score, air_time);
  }
  float getAirtimeBudgetFactor() override { return budget_factor; }
  unsigned long getDutyCycleWindowMs() override { return window_ms; }
  int getAGCResetInterval() override { return agc_interval; }
  int getInterferenceThreshold() override { return 14; }
  bool getCADEnabled() override { return true; }
};

// A flood frame (raw type, one-byte path) and a direct one.
const std::vector<uint8_t> FLOOD_FRAME = {(PKT_RAW << 2) | ROUTE_FLOOD, 0x01, 0xAB, 1, 2, 3, 4};
const std::vector<uint8_t> DIRECT_FRAME = {(PKT_RAW << 2) | ROUTE_DIRECT, 0x00, 1, 2, 3, 4};

// Each scenario runs with the clock starting far from, just before, and past the 32-bit wrap.
class DispatcherOnAir : public sim::SimAirTest, public ::testing::WithParamInterface<unsigned long> {
 protected:
  bool clock_started = (clock.set(GetParam()), true);
  sim::SimRadio& peer = air.addRadio();
  sim::SimRadio& mine = air.addRadio();
  ProbeDispatcher node{air, mine};
};

INSTANTIATE_TEST_SUITE_P(ClockStarts, DispatcherOnAir,
                         ::testing::Values(1000ul, 0xFFFFFFFFul - 300, 0x100000000ul + 1000));

TEST_P(DispatcherOnAir, floodsWaitByScoreAndDirectPacketsNever) {
  air.setAirtime(100, 0);
  struct Case {
    std::vector<uint8_t> frame;
    float snr;
    int forced_delay;
    long expected_wait;
  } cases[] = {
      {FLOOD_FRAME, 10.0f, -1, 0},        // score 1: at once
      {FLOOD_FRAME, -10.0f, -1, 607},     // score 0: (10^0.85 - 1) * 100 ms
      {FLOOD_FRAME, 10.0f, 49, 0},        // short delays are not queued
      {FLOOD_FRAME, 10.0f, 40000, 32000}, // capped
      {DIRECT_FRAME, -10.0f, 40000, 0},   // direct: never delayed
  };
  for (const Case& c : cases) {
    node.received.clear();
    node.forced_rx_delay = c.forced_delay;
    air.link(peer, mine, c.snr);
    ASSERT_TRUE(peer.startSendRaw(c.frame.data(), static_cast<int>(c.frame.size())));
    unsigned long heard_at = clock.getMillis() + 100;
    air.run(40000);
    ASSERT_EQ(node.received.size(), 1u) << "snr " << c.snr << " delay " << c.forced_delay;
    EXPECT_EQ(static_cast<long>(node.received[0].at - heard_at), c.expected_wait)
        << "snr " << c.snr << " delay " << c.forced_delay;
    peer.onSendFinished();
  }
  EXPECT_EQ(node.getNumRecvFlood(), 4u);
  EXPECT_EQ(node.getNumRecvDirect(), 1u);
  EXPECT_EQ(node.getReceiveAirTime(), 5u * 100u);
}

TEST_P(DispatcherOnAir, reportsTheExactTimeUntilTheNextDueThing) {
  EXPECT_EQ(node.millisUntilDue(5000), 5000u); // nothing scheduled, nothing noted
  node.queueDirect(0, 300);
  EXPECT_EQ(node.millisUntilDue(5000), 300u); // noted when queued
  clock.advance(100);
  EXPECT_EQ(node.millisUntilDue(5000), 200u); // restored from the queue's 32-bit time
  air.run(150);
  EXPECT_TRUE(mine.sent().empty());
  air.run(100);
  ASSERT_EQ(mine.sent().size(), 1u);
  air.settle();

  mesh::Packet* in = node.obtainNewPacket();
  ASSERT_NE(in, nullptr);
  node.pool.queueInbound(in, static_cast<uint32_t>(clock.getMillis() - 5));
  EXPECT_EQ(node.millisUntilDue(5000), 0u); // already due
  node.loop();
  EXPECT_EQ(node.received.size(), 1u);
}

TEST_P(DispatcherOnAir, sendsBackToBackWhileTheBudgetLasts) {
  air.setAirtime(100, 0);
  node.queueDirect();
  node.queueDirect();
  air.run(1000);
  ASSERT_EQ(mine.sent().size(), 2u);
  EXPECT_LE(mine.sent()[1].start - mine.sent()[0].end, 1u);
  EXPECT_EQ(node.getTotalAirTime(), 200u);
  EXPECT_EQ(node.getNumSentDirect(), 2u);
  EXPECT_EQ(node.tx_done.size(), 2u);
}

TEST_P(DispatcherOnAir, waitsForBudgetToRefillBeforeSending) {
  // Budget 40 ms, largest frame 200 ms: half a frame's worth (100 ms) is needed, 60 ms more at duty 0.5.
  air.setAirtime(200, 0);
  node.window_ms = 80;
  node.begin();
  EXPECT_EQ(node.tx_budget_ms, 40u);
  node.queueDirect();
  node.window_ms = 3600000; // let the budget grow from here on
  node.loop();
  EXPECT_TRUE(mine.sent().empty());
  EXPECT_EQ(node.next_tx_time, clock.getMillis() + 120);
  air.run(118);
  EXPECT_TRUE(mine.sent().empty());
  air.run(10);
  EXPECT_EQ(mine.sent().size(), 1u);
}

TEST_P(DispatcherOnAir, spendsItsReserveThenWaitsForTheBudgetToRefill) {
  // Duty 10 % of a 10 s window: 1000 ms in reserve, refilled by 1 ms per 10 ms elapsed. A frame may
  // start once half the largest frame's airtime (100 ms) is in the budget.
  air.setAirtime(200, 0);
  node.budget_factor = 9.0f;
  node.window_ms = 10000;
  node.begin();
  for (int i = 0; i < 12; i++) node.queueDirect();
  air.run(30000);
  const auto& sent = mine.sent();
  ASSERT_EQ(sent.size(), 12u);
  for (int i = 1; i < 5; i++) EXPECT_LE(sent[i].start - sent[i - 1].end, 1u) << "frame " << i;
  // Budget left after five frames: 80 ms; 20 ms more take 200 ms to refill.
  EXPECT_NEAR(static_cast<double>(sent[5].start - sent[4].end), 200.0, 2.0);
  // From then on each frame empties the budget and the next waits for 100 ms to refill. A pass in
  // between (the 2 s calibration timer) may cost a fraction of a millisecond of refill, and with it
  // one more short wait.
  for (size_t i = 6; i < sent.size(); i++) {
    unsigned long gap = sent[i].start - sent[i - 1].end;
    EXPECT_GE(gap, 1000u) << "frame " << i;
    EXPECT_LE(gap, 1012u) << "frame " << i;
  }
}

TEST_P(DispatcherOnAir, listensBeforeTalkingAndWaitsOutAFrameOnTheAir) {
  air.setAirtime(1000, 0);
  air.link(peer, mine);
  const uint8_t frame[] = {(PKT_RAW << 2) | ROUTE_DIRECT, 0x00, 9};
  ASSERT_TRUE(peer.startSendRaw(frame, sizeof(frame)));
  const unsigned long peer_end = clock.getMillis() + 1000;
  clock.advance(10);
  node.queueDirect();
  air.run(3000);
  peer.onSendFinished();
  ASSERT_EQ(mine.sent().size(), 1u);
  EXPECT_GE(mine.sent()[0].start, peer_end);
  EXPECT_LE(mine.sent()[0].start, peer_end + 201); // the next retry after the channel cleared
  EXPECT_EQ(node.getErrFlags() & ERR_CHANNEL_BUSY, 0);
}

TEST_P(DispatcherOnAir, sendsIntoABusyChannelAfterWaitingTooLong) {
  mine.channel_busy = true;
  const unsigned long t0 = clock.getMillis();
  node.queueDirect();
  air.run(3900);
  EXPECT_TRUE(mine.sent().empty());
  air.run(1000);
  ASSERT_EQ(mine.sent().size(), 1u);
  EXPECT_GT(mine.sent()[0].start - t0, 4000u);
  EXPECT_LE(mine.sent()[0].start - t0, 4000u + 201);
  EXPECT_NE(node.getErrFlags() & ERR_CHANNEL_BUSY, 0);
  mine.channel_busy = false;
}

TEST_P(DispatcherOnAir, givesUpATransmissionThatNeverEnds) {
  air.setAirtime(100, 0);
  mine.hang_send = true;
  node.queueDirect();
  air.run(500);
  ASSERT_EQ(mine.sent().size(), 1u);
  ASSERT_EQ(node.tx_failed.size(), 1u);
  EXPECT_EQ(node.tx_failed[0] - mine.sent()[0].start, 151u); // 1.5 times the estimate, then strictly after
  EXPECT_TRUE(node.tx_done.empty());
  EXPECT_EQ(node.getNumSentDirect(), 0u);
  EXPECT_EQ(node.getTotalAirTime(), 0u);
  mine.hang_send = false;
  mine.onSendFinished();
}

TEST_P(DispatcherOnAir, dropsAPacketTheRadioRefuses) {
  mine.refuse_send = true;
  node.queueDirect();
  air.run(100);
  EXPECT_EQ(node.tx_failed.size(), 1u);
  EXPECT_EQ(node.pool.getOutboundTotal(), 0);
  mine.refuse_send = false;
}

TEST_P(DispatcherOnAir, flagsAStalledReceiver) {
  mine.stuck_out_of_rx = true;
  air.run(7900);
  EXPECT_EQ(node.getErrFlags() & ERR_RX_STALLED, 0);
  air.run(2200); // the next pass after 8 s out of receive mode
  EXPECT_NE(node.getErrFlags() & ERR_RX_STALLED, 0);
  mine.stuck_out_of_rx = false;
}

TEST_P(DispatcherOnAir, flagsAnEmptyPoolButDropsFramesSilentlyWhenFull) {
  std::vector<mesh::Packet*> held;
  while (mesh::Packet* p = node.obtainNewPacket()) held.push_back(p);
  EXPECT_EQ(held.size(), 32u);
  EXPECT_NE(node.getErrFlags() & ERR_POOL_EMPTY, 0);
  node.resetStats();
  EXPECT_EQ(node.getErrFlags(), 0);

  mine.deliver(DIRECT_FRAME);
  air.run(10);
  EXPECT_TRUE(node.received.empty());
  EXPECT_EQ(node.raw_frames, 1);
  EXPECT_EQ(node.getErrFlags(), 0);
  for (auto* p : held) node.releasePacket(p);
}

TEST_P(DispatcherOnAir, releasesWhatCannotBeSent) {
  mesh::Packet* bad_path = node.obtainNewPacket();
  bad_path->header = (PKT_RAW << 2) | ROUTE_DIRECT;
  bad_path->path_len = 0xC1; // size code 3
  node.sendPacket(bad_path, 0, 0);
  mesh::Packet* too_long = node.obtainNewPacket();
  too_long->header = (PKT_RAW << 2) | ROUTE_DIRECT;
  too_long->payload_len = MAX_PACKET_PAYLOAD + 1;
  node.sendPacket(too_long, 0, 0);
  EXPECT_EQ(node.pool.getOutboundTotal(), 0);
  EXPECT_EQ(node.pool.getFreeCount(), 32);
}

TEST_P(DispatcherOnAir, retransmitsOnlyAnAnswerWithAPriority) {
  air.setAirtime(50, 0);
  node.answer = mesh::ACTION_RETRANSMIT_DELAYED(2, 300);
  mine.deliver(DIRECT_FRAME);
  const unsigned long t0 = clock.getMillis();
  air.run(1000);
  ASSERT_EQ(mine.sent().size(), 1u);
  EXPECT_EQ(mine.sent()[0].start - t0, 300u);
  EXPECT_EQ(mine.sent()[0].bytes, DIRECT_FRAME);

  node.answer = 0x00000123; // no priority byte: it would sit in the queue for ever
  mine.deliver(DIRECT_FRAME);
  air.run(1000);
  EXPECT_EQ(mine.sent().size(), 1u);
  EXPECT_EQ(node.pool.getFreeCount(), 32);
}

TEST_P(DispatcherOnAir, calibratesEveryTwoSecondsAndResetsTheGainOnItsInterval) {
  air.run(10000);
  // The first pass calibrates; then each time strictly after the 2000 ms have passed.
  EXPECT_EQ(mine.calibrations, std::vector<int>(5, 14));
  EXPECT_EQ(mine.cad_settings, std::vector<bool>(5, true));
  EXPECT_EQ(mine.agc_resets, 0); // no interval, no resets

  node.agc_interval = 1000;
  air.run(1);
  EXPECT_EQ(mine.agc_resets, 1); // the timer was long due
  air.run(3000);
  EXPECT_EQ(mine.agc_resets, 3); // 1001 ms apart

  // A transmission restarts the interval from its end.
  air.setAirtime(600, 0);
  node.queueDirect();
  air.run(1);
  const unsigned long tx_end = mine.sent().back().end;
  air.run(static_cast<unsigned long>(tx_end + 1000 - clock.getMillis()));
  EXPECT_EQ(mine.agc_resets, 3);
  air.run(2);
  EXPECT_EQ(mine.agc_resets, 4);
  node.agc_interval = 0;
}

TEST_P(DispatcherOnAir, statisticsResetLeavesAirtime) {
  air.setAirtime(40, 0);
  node.queueDirect();
  mine.deliver(FLOOD_FRAME, 10.0f);
  air.run(200);
  EXPECT_EQ(node.getNumSentDirect(), 1u);
  EXPECT_EQ(node.getNumRecvFlood(), 1u);
  node.resetStats();
  EXPECT_EQ(node.getNumSentDirect() + node.getNumRecvFlood(), 0u);
  EXPECT_EQ(node.getTotalAirTime(), 40u);
  EXPECT_EQ(node.getReceiveAirTime(), 40u);
}

// The receive parser, row by row.
TEST(ReceiveParser, acceptsWhatTheWireFormatAllowsAndNothingElse) {
  auto frame = [](std::initializer_list<uint8_t> head, size_t payload) {
    std::vector<uint8_t> f(head);
    f.resize(f.size() + payload, 0x5A);
    return f;
  };
  struct Row {
    const char* what;
    std::vector<uint8_t> bytes;
    bool ok;
    int payload_len;
  } rows[] = {
      {"empty frame", {}, false, 0},
      {"header only", {0x3D}, false, 0},
      {"path ends the frame", {0x3D, 0x01, 0xAA}, true, 0},
      {"zero-hop direct", frame({0x3E, 0x00}, 5), true, 5},
      {"version bits set", frame({0x7D, 0x00}, 5), false, 0},
      {"codes cut short", {0x3C, 0x01, 0x02}, false, 0},
      {"codes without path byte", {0x3C, 1, 2, 3, 4}, false, 0},
      {"scoped with codes", frame({0x3C, 1, 2, 3, 4, 0x00}, 3), true, 3},
      {"size code 3", frame({0x3D, 0xC1, 1, 2, 3, 4}, 4), false, 0},
      {"path longer than 64", frame({0x3D, 0x61}, 80), false, 0},
      {"path longer than frame", {0x3D, 0x05, 1, 2}, false, 0},
      {"largest payload", frame({0x3D, 0x00}, 184), true, 184},
      {"payload too long", frame({0x3D, 0x00}, 185), false, 0},
  };
  for (const Row& r : rows) {
    mesh::Packet p;
    bool ok = mesh::Dispatcher::tryParsePacket(&p, r.bytes.data(), static_cast<int>(r.bytes.size()));
    EXPECT_EQ(ok, r.ok) << r.what;
    if (ok) {
      EXPECT_EQ(p.payload_len, r.payload_len) << r.what;
    }
  }
  mesh::Packet p;
  const uint8_t scoped[] = {0x3C, 0x34, 0x12, 0x78, 0x56, 0x00, 9};
  ASSERT_TRUE(mesh::Dispatcher::tryParsePacket(&p, scoped, sizeof(scoped)));
  EXPECT_EQ(p.transport_codes[0], 0x1234);
  EXPECT_EQ(p.transport_codes[1], 0x5678);
}

// Whatever value the airtime factor holds, a larger one never gives more airtime, and no node spends
// more than its budget: the window's share at start plus the refill over the run, plus the one frame
// that may overdraw it.
TEST(DispatcherBudget, aLargerAirtimeFactorNeverGivesMoreAirtime) {
  const float factors[] = {0.0f, 1.0f, 9.0f, 99.0f, 1000.0f, 1e6f, 1e7f, 33574168360.0f, FLT_MAX, INFINITY};
  constexpr unsigned long RUN_MS = 6000000; // 6,000 s
  constexpr unsigned long FRAME_MS = 135;
  unsigned long previous = ULONG_MAX;
  for (float af : factors) {
    sim::SimClock clock;
    sim::SimAir air(clock);
    air.setAirtime(FRAME_MS, 0);
    air.addRadio();
    ProbeDispatcher node(air, air.addRadio());
    node.budget_factor = af;
    node.begin();
    for (int i = 0; i < 30; i++) node.queueDirect();
    air.run(RUN_MS);
    const unsigned long spent = node.getTotalAirTime();
    const double duty = 1.0 / (static_cast<double>(af) + 1.0);
    EXPECT_LE(static_cast<double>(spent), (3600000.0 + RUN_MS) * duty + FRAME_MS) << "af " << af;
    EXPECT_LE(spent, previous) << "af " << af;
    previous = spent;
  }
  EXPECT_EQ(previous, 0u);
}

} // namespace
