// The real airlume-ether on a loopback port: it survives garbage, registers stations and a monitor,
// delivers a frame to the other station and shows both sides to the monitor, takes LINK changes from
// this host, keeps simulated time for stations that follow it, and refuses a malformed topology at
// start; a standard error nobody reads never holds it up.

#include "EtherWire.h"

#include <LoraTiming.h>

#include <ChildProcess.h>
#include <MediumServer.h>
#include <TempDir.h>
#include <UdpStation.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <string>
#include <thread>
#include <vector>

using namespace ether;
using namespace std::chrono_literals;

namespace {

constexpr auto WAIT = 3s;

// A frame with the airtime its settings and length give, as a chip sends it.
Frame testFrame(const char* payload) {
  Frame f;
  f.params = RadioParams{869'525'000, 62'500, 8, 5, 0x12, 22, 32, FRAME_CRC_ON};
  f.payload_len = uint8_t(strlen(payload));
  memcpy(f.payload, payload, f.payload_len);
  lora::Shape shape;
  shape.sf = 8;
  shape.bw_hz = 62'500;
  shape.cr = 5;
  shape.preamble = 32;
  f.airtime_us = uint32_t(lora::timeOnAirUs(shape, f.payload_len));
  return f;
}

} // namespace

TEST(EtherProcess, servesStationsAndMonitorOnLoopback) {
  testkit::MediumServer ether(
      {"--seed", "3", "--send-threads", "2", "--late-us", "60000000", "--max-ids-per-address", "1"});
  ASSERT_TRUE(ether.up()) << "got: " << ether.process().out() << ether.process().err();
  const std::string first_line = "airlume-ether: listening on " + ether.address() + "\n";
  EXPECT_EQ(ether.process().out().rfind(first_line, 0), 0u) << ether.process().out();
  const uint16_t p = ether.port();

  testkit::EtherStation s1(p, 1), s2(p, 2), mon(p, 9, ROLE_MONITOR);
  uint8_t b[MAX_MESSAGE_SIZE + 2000];

  // Garbage first: short, foreign magic, wrong version, oversized, TX from nobody.
  s1.send(reinterpret_cast<const uint8_t*>("hi"), 2);
  s1.send(reinterpret_cast<const uint8_t*>("XETH\x01\x01\x01\x00\x00\x00\x00"), 11);
  size_t n = encodeHello(b, 1, ROLE_RADIO);
  b[4] = 2;
  s1.send(b, n);
  std::vector<uint8_t> big(1500, 0xA5);
  memcpy(big.data(), b, n);
  big[4] = PROTOCOL_VERSION;
  s1.send(big.data(), big.size());
  s1.transmit(testFrame("nobody"));

  ASSERT_TRUE(s1.join(WAIT)) << "still serving after garbage";
  ASSERT_TRUE(s2.join(WAIT));
  ASSERT_TRUE(mon.join(WAIT));

  // Beyond the limit of one id per address: no WELCOME.
  n = encodeHello(b, 3, ROLE_RADIO);
  s1.send(b, n);
  EXPECT_TRUE(s1.receiveType(MSG_WELCOME, 300ms).empty());

  const Frame over_the_air = testFrame("over the air");
  s1.transmit(over_the_air);

  auto start = s2.receiveType(MSG_RX_START, WAIT);
  RxStart rs;
  ASSERT_TRUE(decodeRxStart(start.data(), start.size(), rs));
  EXPECT_EQ(rs.sender_id, 1u);
  EXPECT_EQ(rs.airtime_us, over_the_air.airtime_us);
  EXPECT_EQ(rs.rssi_x10, -700);
  auto end = s2.receiveType(MSG_RX_END, WAIT);
  RxEnd re;
  ASSERT_TRUE(decodeRxEnd(end.data(), end.size(), re));
  EXPECT_EQ(re.frame_id, rs.frame_id);
  EXPECT_EQ(re.outcome, OUTCOME_INTACT);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(re.payload), re.payload_len), "over the air");

  auto tap_tx = mon.receiveType(MSG_TAP_TX, WAIT);
  TapTx tt;
  ASSERT_TRUE(decodeTapTx(tap_tx.data(), tap_tx.size(), tt));
  EXPECT_EQ(tt.frame_id, rs.frame_id);
  Header h;
  ASSERT_TRUE(decodeHeader(tap_tx.data(), tap_tx.size(), h));
  EXPECT_EQ(h.node_id, 1u);
  auto tap_rx = mon.receiveType(MSG_TAP_RX, WAIT);
  TapRx tr;
  ASSERT_TRUE(decodeTapRx(tap_rx.data(), tap_rx.size(), tr));
  EXPECT_EQ(tr.frame_id, rs.frame_id);
  EXPECT_EQ(tr.receiver_id, 2u);
  EXPECT_EQ(tr.outcome, OUTCOME_INTACT);
  EXPECT_GE(tr.time_us, tt.time_us + over_the_air.airtime_us);

  // A TX claiming 90 s of air is refused: nobody receives it, the monitor sees it refused.
  Frame liar = testFrame("liar");
  liar.airtime_us = 90'000'000;
  s1.transmit(liar);
  tap_tx = mon.receiveType(MSG_TAP_TX, WAIT);
  ASSERT_TRUE(decodeTapTx(tap_tx.data(), tap_tx.size(), tt));
  tap_rx = mon.receiveType(MSG_TAP_RX, WAIT);
  ASSERT_TRUE(decodeTapRx(tap_rx.data(), tap_rx.size(), tr));
  EXPECT_EQ(tr.frame_id, tt.frame_id);
  EXPECT_EQ(tr.receiver_id, 1u);
  EXPECT_EQ(tr.outcome, OUTCOME_REFUSED);
  EXPECT_TRUE(s2.receiveType(MSG_RX_START, 300ms).empty());

  // A LINK from this host cuts 1 -> 2: of the next two frames only 2's reaches anyone.
  LinkChange cut{1, 2, LINK_REMOVE, 0, 0, 0};
  n = encodeLink(b, 0, cut);
  testkit::UdpSocket tool;
  tool.sendTo(p, b, n);
  s1.transmit(testFrame("cut"));
  auto first = mon.receiveType(MSG_TAP_TX, WAIT);
  ASSERT_TRUE(decodeTapTx(first.data(), first.size(), tt));
  uint32_t cut_frame = tt.frame_id;
  s2.transmit(testFrame("back"));
  tap_rx = mon.receiveType(MSG_TAP_RX, WAIT);
  ASSERT_TRUE(decodeTapRx(tap_rx.data(), tap_rx.size(), tr));
  EXPECT_NE(tr.frame_id, cut_frame);
  EXPECT_EQ(tr.receiver_id, 1u);

  // Once a second monitors hear how many receptions went out and how many late: one RX_END so far
  // (station 1 was still sending when 2's frame came), not late by the generous threshold.
  std::vector<uint8_t> late;
  LateReport lr;
  for (int i = 0; i < 3 && (late.empty() || lr.receptions < 1); i++) {
    late = mon.receiveType(MSG_LATE, 2500ms);
    ASSERT_TRUE(decodeLate(late.data(), late.size(), lr));
  }
  EXPECT_EQ(lr.receptions, 1u);
  EXPECT_EQ(lr.late, 0u);
  EXPECT_EQ(lr.threshold_us, 60'000'000u);
  EXPECT_EQ(lr.dropped, 0u);

  // Two frames at once from one radio: the second, sent while the first is on the air, is refused.
  s1.transmit(testFrame("first"));
  s1.transmit(testFrame("second"));
  auto tapOf = [&](const char* payload) {
    for (;;) {
      auto d = mon.receiveType(MSG_TAP_TX, WAIT);
      TapTx t;
      if (!decodeTapTx(d.data(), d.size(), t)) return uint32_t(0);
      if (std::string(reinterpret_cast<char*>(t.frame.payload), t.frame.payload_len) == payload)
        return t.frame_id;
    }
  };
  ASSERT_NE(tapOf("first"), 0u);
  const uint32_t second = tapOf("second");
  ASSERT_NE(second, 0u);
  for (;;) {
    tap_rx = mon.receiveType(MSG_TAP_RX, WAIT);
    ASSERT_TRUE(decodeTapRx(tap_rx.data(), tap_rx.size(), tr));
    if (tr.frame_id == second) break;
  }
  EXPECT_EQ(tr.receiver_id, 1u);
  EXPECT_EQ(tr.outcome, OUTCOME_REFUSED);
}

TEST(EtherProcess, keepsSimulatedTimeForStationsThatFollowIt) {
  testkit::MediumServer ether({"--clock", "sim", "--start-epoch", "1000000000", "--verbose"});
  ASSERT_TRUE(ether.up()) << "got: " << ether.process().out() << ether.process().err();
  const uint16_t p = ether.port();
  testkit::EtherStation s1(p, 1), s2(p, 2), mon(p, 9, ROLE_MONITOR);
  SimWelcome w;
  ASSERT_TRUE(s1.joinSimulated(WAIT, &w));
  EXPECT_EQ(w.time_us, 0u);
  EXPECT_EQ(w.start_epoch_s, 1'000'000'000u);
  EXPECT_EQ(w.seed, 1u);
  ASSERT_TRUE(s2.joinSimulated(WAIT));
  ASSERT_TRUE(mon.join(WAIT)) << "a monitor that only watches gets the plain welcome";

  // An hour passes at once: nothing is due before it.
  const uint64_t hour = 3'600'000'000;
  s2.idle(0);
  s1.idle(0, hour);
  TimeTick t = s1.receiveTime(WAIT);
  ASSERT_EQ(t.time_us, hour);
  ASSERT_EQ(t.seq, 1u);
  const Frame f = testFrame("an hour later");
  s1.transmit(f);
  s1.idle(1, hour + f.airtime_us);
  t = s2.receiveTime(WAIT);
  EXPECT_EQ(t.time_us, hour);
  EXPECT_FALSE(s2.receiveType(MSG_RX_START, WAIT).empty());
  s2.idle(2);
  EXPECT_EQ(s1.receiveTime(WAIT).time_us, hour + f.airtime_us);
  EXPECT_EQ(s2.receiveTime(WAIT).time_us, hour + f.airtime_us);
  testkit::Bytes end = s2.receiveType(MSG_RX_END, WAIT);
  RxEnd re;
  ASSERT_TRUE(decodeRxEnd(end.data(), end.size(), re));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(re.payload), re.payload_len), "an hour later");

  // The monitor sees the frame at its simulated times, and the clock once a second.
  testkit::Bytes tap = mon.receiveType(MSG_TAP_RX, WAIT);
  TapRx tr;
  ASSERT_TRUE(decodeTapRx(tap.data(), tap.size(), tr));
  EXPECT_EQ(tr.time_us, hour + f.airtime_us);
  testkit::Bytes clock = mon.receiveType(MSG_CLOCK, 2500ms);
  ClockReport c;
  ASSERT_TRUE(decodeClock(clock.data(), clock.size(), c));
  EXPECT_EQ(c.time_us, hour + f.airtime_us);
  EXPECT_EQ(c.stations, 2u);
  EXPECT_EQ(c.waiting, 2u) << "both were woken at the frame's end and have not reported";
  s1.idle(2);
  s2.idle(4);
  EXPECT_EQ(ether.process().stop(), 0);
  EXPECT_NE(ether.process().err().find("s simulated in"), std::string::npos) << ether.process().err();
}

TEST(EtherProcess, anIdStaysWithAStationThatIsThereAndFollowsOneThatWasKilledAndStartedAgain) {
  testkit::MediumServer ether;
  ASSERT_TRUE(ether.up()) << ether.process().out() << ether.process().err();
  const uint16_t p = ether.port();
  testkit::EtherStation sender(p, 1);
  auto holder = std::make_unique<testkit::EtherStation>(p, 2);
  ASSERT_TRUE(sender.join(WAIT));
  ASSERT_TRUE(holder->join(WAIT));

  // Another socket says HELLO for 2 every 50 ms: it is never welcomed, and 2 keeps hearing the air.
  testkit::EtherStation thief(p, 2);
  for (int i = 0; i < 6; i++) {
    thief.hello();
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(thief.receiveType(MSG_WELCOME, 300ms).empty());
  sender.transmit(testFrame("still yours"));
  EXPECT_FALSE(holder->receiveType(MSG_RX_END, WAIT).empty());
  EXPECT_TRUE(thief.receiveType(MSG_RX_START, 300ms).empty());

  // Killed without a BYE, 2 starts again at another port: its first HELLO is welcomed (the closed
  // port of the old one answers the medium's question with ICMP) and it hears the air at once.
  holder.reset();
  testkit::EtherStation again(p, 2);
  EXPECT_TRUE(again.join(WAIT));
  sender.transmit(testFrame("welcome back"));
  auto end = again.receiveType(MSG_RX_END, WAIT);
  RxEnd re;
  ASSERT_TRUE(decodeRxEnd(end.data(), end.size(), re));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(re.payload), re.payload_len), "welcome back");
}

// The reception models from the command line: a frame that finds a receiver held by an earlier one of
// its channel is lost there, and the monitor hears why, and each frame's duty cycle against its band.
TEST(EtherProcess, receptionModelsAreTurnedOnByTheirOptions) {
  testkit::MediumServer ether(
      {"--capture-timing", "--interference", "goursaud", "--duty-cycle", "etsi-eu868", "--verbose"});
  ASSERT_TRUE(ether.up()) << "got: " << ether.process().out() << ether.process().err();
  const uint16_t p = ether.port();
  testkit::EtherStation s1(p, 1), s2(p, 2), s3(p, 3), mon(p, 9, ROLE_MONITOR);
  for (auto* s : {&s1, &s2, &s3, &mon}) ASSERT_TRUE(s->join(WAIT));

  // Both at once, at equal power: the first holds station 3, the second is lost to it (well within
  // the first's preamble, but not the capture margin stronger).
  s1.transmit(testFrame("first"));
  s2.transmit(testFrame("second"));
  DutyReport d;
  auto duty = mon.receiveType(MSG_DUTY, WAIT);
  ASSERT_TRUE(decodeDuty(duty.data(), duty.size(), d));
  EXPECT_EQ(d.band_low_hz, 869'400'000u);
  EXPECT_EQ(d.limit_ppm, 100'000u);
  EXPECT_EQ(d.hour_airtime_us, testFrame("first").airtime_us);
  TapCause why;
  bool locked_out = false;
  for (int i = 0; i < 4 && !locked_out; i++) {
    auto cause = mon.receiveType(MSG_TAP_CAUSE, WAIT);
    ASSERT_TRUE(decodeTapCause(cause.data(), cause.size(), why));
    locked_out = why.receiver_id == 3 && why.cause == CAUSE_LOCKED_ON_EARLIER;
  }
  EXPECT_TRUE(locked_out) << "the second frame at station 3";

  // The summary at the end names the models and every station's use of its band.
  EXPECT_EQ(ether.process().stop(), 0);
  const std::string err = ether.process().err();
  EXPECT_NE(
      err.find("capture timing (6 clean preamble symbols), interference goursaud, duty cycle etsi-eu868"),
      std::string::npos)
      << err;
  EXPECT_NE(err.find("duty cycle: 0 frames over their band's limit, 0 frames outside every band"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("station 2 in 869.400-869.650 MHz (limit 10 %): 1 frames"), std::string::npos) << err;
}

TEST(EtherProcess, malformedTopologyStopsTheStart) {
  testkit::TempDir dir("ether-topology");
  const std::string path = dir.at("bad-topology.json");
  std::ofstream(path) << "{\"links\": [{\"a\": 1, \"b\": 2, \"loss\": 2}]}\n";
  testkit::ChildProcess ether(testkit::programPath("airlume-ether"),
                              {"--listen", "127.0.0.1:0", "--topology", path});
  EXPECT_EQ(ether.waitExit(10s), 1);
  const std::string err = ether.err();
  EXPECT_NE(err.find("airlume-ether: topology " + path + ": line 1"), std::string::npos) << err;
  EXPECT_NE(err.find("\"loss\" must be a number from 0 to 1"), std::string::npos) << err;
  EXPECT_EQ(ether.out(), "");
}

TEST(EtherProcess, aLogNobodyReadsNeverHoldsTheMediumUp) {
  testkit::TempDir dir("ether-log");
  const std::string fifo = dir.at("stderr");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Held open and never read: once the pipe is full, every write to it would wait.
  const int held = open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(held, 0);
  testkit::ChildProcess ether("/bin/sh", {"-c", "exec \"$0\" --listen 127.0.0.1:0 --verbose 2>\"$1\"",
                                          testkit::programPath("airlume-ether"), fifo});
  ASSERT_TRUE(ether.waitOutContains("\n", WAIT)) << ether.out();
  const std::string out = ether.out();
  const size_t colon = out.rfind(':');
  ASSERT_EQ(out.rfind(testkit::MediumServer::LISTENING, 0), 0u) << out;
  const uint16_t p = uint16_t(std::stoi(out.substr(colon + 1)));

  // Every HELLO and BYE is a line of the log: many times what a pipe holds.
  testkit::EtherStation churn(p, 1);
  uint8_t hello[MAX_MESSAGE_SIZE], bye[MAX_MESSAGE_SIZE];
  const size_t hello_len = encodeHello(hello, 1, ROLE_RADIO), bye_len = encodeBye(bye, 1);
  for (int i = 0; i < 3000; i++) {
    churn.send(hello, hello_len);
    churn.send(bye, bye_len);
  }
  testkit::EtherStation after(p, 2);
  EXPECT_TRUE(after.join(WAIT)) << "the medium waits on its log";
  EXPECT_EQ(ether.stop(), 0);
  close(held);
}
