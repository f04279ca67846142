// Simulated time on the medium: the conductor moves time only once every station taking part has
// finished its work, straight to the next moment anything is due; it holds what stations send until
// then and hands it to the medium in the order of their ids; scripts act first at their moments,
// console bytes and announced stations hold time, radios that do not follow the clock are refused, and
// stations are forgotten by the wall clock however far simulated time leaps.

#include "EtherTestSupport.h"

#include "clock/Conductor.h"

#include <algorithm>

using namespace ether_test;

namespace {

// The medium's outbox: everything it sends goes through the conductor.
class ToConductor : public Outbox {
 public:
  Conductor* conductor = nullptr;
  void send(const Peer& to, const uint8_t* data, size_t len) override { conductor->send(to, data, len); }
};

constexpr uint32_t SCRIPT = 100;
constexpr uint64_t SEED = 77;

class ConductorTest : public ::testing::Test {
 protected:
  Capture wire;
  ToConductor to_conductor;
  std::unique_ptr<Medium> medium;
  std::unique_ptr<Conductor> conductor;
  uint64_t real = 1'000'000;
  std::vector<std::string> warnings;

  void SetUp() override { make({}); }

  void make(SimSettings settings) {
    MediumLimits limits;
    limits.forget_silent = false;
    medium = std::make_unique<Medium>(to_conductor, LinkTable::fullMesh(), SEED, limits);
    conductor = std::make_unique<Conductor>(*medium, wire, SEED, settings);
    to_conductor.conductor = conductor.get();
    conductor->setWarn([this](const std::string& w) { warnings.push_back(w); });
    wire.sent.clear();
  }

  void deliver(uint32_t from_id, const uint8_t* data, size_t len, bool own_host = false) {
    conductor->receive(real, peerOf(from_id), own_host, data, len);
    conductor->run(real);
  }
  void hello(uint32_t id, uint8_t role = ROLE_RADIO) {
    uint8_t b[MAX_MESSAGE_SIZE];
    deliver(id, b, encodeHello(b, id, role));
  }
  void idle(uint32_t id, uint32_t seq, uint64_t until, uint64_t console = 0) {
    uint8_t b[MAX_MESSAGE_SIZE];
    deliver(id, b, encodeIdle(b, id, IdleReport{seq, until, console}));
  }
  void cue(uint8_t kind, uint32_t station, uint64_t bytes = 0, bool own_host = true) {
    uint8_t b[MAX_MESSAGE_SIZE];
    deliver(SCRIPT, b, encodeCue(b, SCRIPT, Cue{station, kind, bytes}), own_host);
  }
  void tx(uint32_t id, const std::string& payload) {
    Frame f = makeFrame(0, 8, 62'500, 869'525'000, payload);
    f.airtime_us = uint32_t(expectedAirtimeUs(f));
    uint8_t b[MAX_MESSAGE_SIZE];
    deliver(id, b, encodeTx(b, id, f));
  }
  // Runs the conductor at a later real time.
  void after(uint64_t real_us) {
    real += real_us;
    conductor->run(real);
  }
  // Lets `real_us` of the wall clock pass while the stations greet the medium every 2 s.
  void greeting(uint64_t real_us, std::initializer_list<uint32_t> ids) {
    for (uint64_t t = 0; t + 2'000'000 <= real_us; t += 2'000'000) {
      after(2'000'000);
      for (uint32_t id : ids) hello(id);
    }
    after(real_us % 2'000'000);
  }

  // Everything sent to `id` since the last call, by type.
  std::vector<uint8_t> typesTo(uint32_t id) {
    std::vector<uint8_t> types;
    for (const Sent& s : wire.sent)
      if (s.to == peerOf(id)) types.push_back(s.header().type);
    return types;
  }
  std::vector<TimeTick> timesTo(uint32_t id) {
    std::vector<TimeTick> ticks;
    for (const Sent& s : wire.sent) {
      TimeTick t;
      if (s.to == peerOf(id) && decodeTime(s.bytes.data(), s.bytes.size(), t)) ticks.push_back(t);
    }
    return ticks;
  }
  std::vector<RxStart> startsAt(uint32_t id) {
    std::vector<RxStart> v;
    for (const Sent& s : wire.sent) {
      RxStart m;
      if (s.to == peerOf(id) && decodeRxStart(s.bytes.data(), s.bytes.size(), m)) v.push_back(m);
    }
    return v;
  }
  // Radios that join together and then report idle until `until`.
  void joined(std::initializer_list<uint32_t> ids, uint64_t until) {
    for (uint32_t id : ids) hello(id);
    for (uint32_t id : ids) idle(id, 0, until);
  }
};

} // namespace

TEST_F(ConductorTest, timeJumpsToTheEarliestDeadlineOnceEveryStationHasReported) {
  hello(1);
  SimWelcome w;
  ASSERT_EQ(wire.sent.size(), 1u);
  ASSERT_TRUE(decodeSimWelcome(wire.sent[0].bytes.data(), wire.sent[0].bytes.size(), w));
  EXPECT_EQ(w.time_us, 0u);
  EXPECT_EQ(w.start_epoch_s, DEFAULT_START_EPOCH_S);
  EXPECT_EQ(w.seed, SEED);
  hello(2);
  idle(1, 0, 5'000'000);
  EXPECT_EQ(conductor->now(), 0u) << "2 has not reported since it joined";
  EXPECT_EQ(conductor->busy(), 1u);
  wire.sent.clear();
  idle(2, 0, 3'000'000);
  EXPECT_EQ(conductor->now(), 3'000'000u);
  ASSERT_EQ(timesTo(2).size(), 1u);
  EXPECT_EQ(timesTo(2)[0].time_us, 3'000'000u);
  EXPECT_EQ(timesTo(2)[0].seq, 1u);
  EXPECT_TRUE(timesTo(1).empty());

  // An IDLE that has not caught up with the TIME sent releases nothing; the one that has does.
  idle(2, 0, 9'000'000);
  EXPECT_EQ(conductor->now(), 3'000'000u);
  wire.sent.clear();
  idle(2, 1, 9'000'000);
  EXPECT_EQ(conductor->now(), 5'000'000u);
  EXPECT_EQ(typesTo(1), std::vector<uint8_t>{MSG_TIME});
  EXPECT_TRUE(typesTo(2).empty());
  idle(1, 1, NO_DEADLINE);
  EXPECT_EQ(conductor->now(), 9'000'000u);
  idle(2, 2, NO_DEADLINE);
  EXPECT_EQ(conductor->now(), 9'000'000u) << "nothing left to happen: time stands";
  EXPECT_EQ(conductor->busy(), 0u);
}

TEST_F(ConductorTest, framesWaitForTheMomentToSettleAndStartInTheOrderOfTheirSendersIds) {
  hello(3);
  joined({1, 2}, 1'000'000);
  EXPECT_EQ(conductor->now(), 0u);
  idle(3, 0, NO_DEADLINE);
  ASSERT_EQ(conductor->now(), 1'000'000u);
  wire.sent.clear();
  // 2 answers first, but 1's frame is the first of the moment.
  tx(2, "from two");
  idle(2, 1, NO_DEADLINE);
  EXPECT_TRUE(startsAt(3).empty()) << "1 is still busy: the frame waits";
  tx(1, "from one");
  idle(1, 1, NO_DEADLINE);
  std::vector<RxStart> starts = startsAt(3);
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[0].sender_id, 1u);
  EXPECT_EQ(starts[1].sender_id, 2u);
  EXPECT_LT(starts[0].frame_id, starts[1].frame_id);
  // 3 is told the time before its first reception of the moment, and time waits for it; 1's frame
  // reached 2 before 2 began its own, which 2 must handle too.
  EXPECT_EQ(typesTo(3), (std::vector<uint8_t>{MSG_TIME, MSG_RX_START, MSG_RX_START}));
  EXPECT_EQ(typesTo(2), (std::vector<uint8_t>{MSG_RX_START}));
  EXPECT_EQ(conductor->busy(), 2u);
  idle(2, 2, NO_DEADLINE);

  // The frames end at the same moment: the next one time jumps to once 3 has handled its three.
  const uint64_t end = 1'000'000 + starts[0].airtime_us;
  wire.sent.clear();
  idle(3, 3, NO_DEADLINE);
  EXPECT_EQ(conductor->now(), end);
  EXPECT_EQ(typesTo(3), (std::vector<uint8_t>{MSG_TIME, MSG_RX_END, MSG_RX_END}));
  EXPECT_EQ(timesTo(3)[0].time_us, end);
  EXPECT_EQ(timesTo(3)[0].seq, 4u);
  idle(3, 6, NO_DEADLINE);
  EXPECT_EQ(conductor->busy(), 0u);
}

TEST_F(ConductorTest, consoleBytesAndAnnouncedStationsHoldTime) {
  hello(1);
  cue(CUE_CONSOLE, 1, 12);
  cue(CUE_CONSOLE, 1, 99, /*own_host=*/false); // only the medium's own machine may cue
  idle(1, 0, 2'000'000, 11);
  EXPECT_EQ(conductor->now(), 0u) << "one byte not taken yet";
  idle(1, 0, 2'000'000, 12);
  EXPECT_EQ(conductor->now(), 2'000'000u);

  // Every IDLE says how many console bytes the station has taken in all.
  cue(CUE_EXPECT, 5);
  idle(1, 1, 4'000'000, 12);
  EXPECT_EQ(conductor->now(), 2'000'000u) << "5 is being started";
  hello(5);
  EXPECT_EQ(conductor->now(), 2'000'000u) << "5 has joined and not yet reported";
  idle(5, 0, NO_DEADLINE);
  EXPECT_EQ(conductor->now(), 4'000'000u);

  // A station that was announced and never came holds time 30 s of the wall clock, then is given up.
  cue(CUE_EXPECT, 6);
  idle(1, 2, 6'000'000, 12);
  greeting(Conductor::EXPECT_WITHIN_US - 1, {1, 5});
  EXPECT_EQ(conductor->now(), 4'000'000u);
  after(Conductor::CHECK_EVERY_US);
  EXPECT_EQ(conductor->now(), 6'000'000u);
  ASSERT_FALSE(warnings.empty());
  EXPECT_NE(warnings.back().find("station 6 was expected"), std::string::npos) << warnings.back();
}

TEST_F(ConductorTest, scriptsActAloneAtTheirMomentBeforeTheRest) {
  hello(SCRIPT, ROLE_MONITOR);
  EXPECT_EQ(conductor->stationsTakingPart(), 0u) << "a monitor only watches until it reports idle";
  hello(1);
  idle(SCRIPT, 0, 3'000'000);
  idle(1, 0, 3'000'000);
  EXPECT_EQ(conductor->stationsTakingPart(), 2u);
  EXPECT_EQ(conductor->now(), 3'000'000u);
  EXPECT_EQ(typesTo(SCRIPT).back(), MSG_TIME);
  const std::vector<uint8_t> to_1 = typesTo(1);
  EXPECT_EQ(std::count(to_1.begin(), to_1.end(), MSG_TIME), 0) << "1 waits for the script";
  wire.sent.clear();
  idle(SCRIPT, 1, NO_DEADLINE);
  EXPECT_EQ(typesTo(1), std::vector<uint8_t>{MSG_TIME});
}

TEST_F(ConductorTest, aRadioThatNeverReportsIdleIsRefused) {
  hello(4);
  after(Conductor::JOIN_WITHIN_US);
  EXPECT_EQ(typesTo(4).back(), MSG_REFUSED);
  EXPECT_FALSE(medium->station(4).has_value());
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("does not follow the simulated time"), std::string::npos) << warnings[0];
  wire.sent.clear();
  hello(4);
  EXPECT_EQ(typesTo(4), std::vector<uint8_t>{MSG_REFUSED}) << "answered, not registered";
  EXPECT_FALSE(medium->station(4).has_value());
  EXPECT_EQ(conductor->busy(), 0u);
}

TEST_F(ConductorTest, stationsAreForgottenByTheWallClockAndAtOnceWhenCuedGone) {
  joined({1, 2}, 3'600'000'000);
  idle(1, 1, NO_DEADLINE);
  hello(SCRIPT, ROLE_MONITOR); // only watches
  // An hour of simulated time leaps by in no time: nobody is forgotten for it.
  EXPECT_EQ(conductor->now(), 3'600'000'000u);
  EXPECT_TRUE(medium->station(1) && medium->station(2) && medium->station(SCRIPT));
  cue(CUE_GONE, 2);
  EXPECT_FALSE(medium->station(2).has_value());
  EXPECT_EQ(conductor->busy(), 0u) << "2 was woken and will never answer: gone is gone";
  after(Conductor::SILENT_AFTER_US / 2);
  hello(1);
  after(Conductor::SILENT_AFTER_US / 2);
  EXPECT_TRUE(medium->station(1).has_value());
  EXPECT_FALSE(medium->station(SCRIPT).has_value()) << "silent for 10 s of the wall clock";
}

TEST_F(ConductorTest, aStationBehindOnItsWorkIsToldTheTimeAgain) {
  joined({1}, 1'000'000);
  ASSERT_EQ(timesTo(1).size(), 1u);
  after(Conductor::NUDGE_AFTER_US);
  std::vector<TimeTick> ticks = timesTo(1);
  ASSERT_EQ(ticks.size(), 2u);
  EXPECT_EQ(ticks[1].time_us, 1'000'000u);
  EXPECT_EQ(ticks[1].seq, 2u);
  idle(1, 2, NO_DEADLINE);
  EXPECT_EQ(conductor->busy(), 0u);
  EXPECT_EQ(conductor->stats().nudges, 1u);

  // A script that holds time while it acts is left alone.
  hello(SCRIPT, ROLE_MONITOR);
  idle(SCRIPT, 0, 2'000'000);
  ASSERT_EQ(timesTo(SCRIPT).size(), 1u);
  greeting(3 * Conductor::NUDGE_AFTER_US, {1, SCRIPT});
  EXPECT_EQ(timesTo(SCRIPT).size(), 1u);
  EXPECT_EQ(conductor->stats().nudges, 1u);
}

TEST_F(ConductorTest, theSpeedLimitPacesTimeWithoutCatchingUp) {
  make(SimSettings{10.0, 0});
  joined({1}, 1'000'000);
  EXPECT_EQ(conductor->now(), 0u);
  EXPECT_EQ(conductor->run(real), real + 100'000) << "1 s of simulated time at 10 per second";
  after(99'999);
  EXPECT_EQ(conductor->now(), 0u);
  after(1);
  EXPECT_EQ(conductor->now(), 1'000'000u);
  // A station that took a whole second of the wall clock: the next moment comes at once, but the one
  // after it is paced again rather than rushed to catch up.
  after(1'000'000);
  idle(1, 1, 2'000'000);
  EXPECT_EQ(conductor->now(), 2'000'000u);
  idle(1, 2, 2'500'000);
  EXPECT_EQ(conductor->now(), 2'000'000u);
  after(50'000);
  EXPECT_EQ(conductor->now(), 2'500'000u);
  ClockReport r = conductor->report(real);
  EXPECT_EQ(r.time_us, 2'500'000u);
  EXPECT_EQ(r.speed_limit_x1000, 10'000u);
  EXPECT_EQ(r.stations, 1u);
  EXPECT_EQ(r.waiting, 1u);
}

// A script writes console bytes only once the conductor has answered its cue, and it answers only once
// the station has been told the present time and handled it: the bytes then meet the right time.
TEST_F(ConductorTest, aConsoleCueIsAnsweredOnceTheStationKnowsTheTime) {
  hello(SCRIPT, ROLE_MONITOR);
  hello(1);
  idle(SCRIPT, 0, 5'000'000);
  idle(1, 0, NO_DEADLINE);
  ASSERT_EQ(conductor->now(), 5'000'000u);
  ASSERT_EQ(timesTo(SCRIPT).size(), 1u);
  EXPECT_TRUE(timesTo(1).empty()) << "1 last heard the time at 0";
  wire.sent.clear();
  cue(CUE_CONSOLE, 1, 4);
  ASSERT_EQ(timesTo(1).size(), 1u);
  EXPECT_EQ(timesTo(1)[0].time_us, 5'000'000u);
  EXPECT_TRUE(timesTo(SCRIPT).empty()) << "not before 1 has handled its TIME";
  idle(1, 1, NO_DEADLINE, 0);
  ASSERT_EQ(timesTo(SCRIPT).size(), 1u);
  EXPECT_EQ(timesTo(SCRIPT)[0].seq, 2u);
  idle(SCRIPT, 2, 9'000'000);
  EXPECT_EQ(conductor->now(), 5'000'000u) << "the bytes are not taken yet";
  idle(1, 1, NO_DEADLINE, 4);
  EXPECT_EQ(conductor->now(), 9'000'000u);
  // A station that knows the time already: the answer comes at once.
  cue(CUE_CONSOLE, 1, 8);
  idle(1, 2, NO_DEADLINE, 4);
  wire.sent.clear();
  cue(CUE_CONSOLE, 1, 9);
  EXPECT_TRUE(timesTo(1).empty());
  EXPECT_EQ(timesTo(SCRIPT).size(), 1u);
}

// A datagram lost between the script and the medium would hold time for ever: a script that says
// again what it last said, while it waits for a TIME or a cue's answer, is told again, with the same
// count, and nothing else changes.
TEST_F(ConductorTest, aScriptThatSaysItAgainIsToldItsTimeAgain) {
  hello(SCRIPT, ROLE_MONITOR);
  hello(1);
  idle(SCRIPT, 0, 5'000'000);
  idle(1, 0, NO_DEADLINE);
  ASSERT_EQ(conductor->now(), 5'000'000u);
  ASSERT_EQ(timesTo(SCRIPT).size(), 1u);
  wire.sent.clear();
  idle(SCRIPT, 0, 5'000'000); // its TIME was lost
  std::vector<TimeTick> ticks = timesTo(SCRIPT);
  ASSERT_EQ(ticks.size(), 1u);
  EXPECT_EQ(ticks[0].time_us, 5'000'000u);
  EXPECT_EQ(ticks[0].seq, 1u);
  EXPECT_EQ(conductor->busy(), 1u) << "the script has still to act";

  // The cue's answer waits for 1 however often the script asks; once given, asking again repeats it.
  wire.sent.clear();
  cue(CUE_CONSOLE, 1, 4);
  cue(CUE_CONSOLE, 1, 4);
  EXPECT_EQ(timesTo(1).size(), 1u) << "told the time once";
  EXPECT_TRUE(timesTo(SCRIPT).empty());
  idle(1, 1, NO_DEADLINE);
  ASSERT_EQ(timesTo(SCRIPT).size(), 1u);
  EXPECT_EQ(timesTo(SCRIPT)[0].seq, 2u);
  wire.sent.clear();
  cue(CUE_CONSOLE, 1, 4); // the answer was lost
  ticks = timesTo(SCRIPT);
  ASSERT_EQ(ticks.size(), 1u);
  EXPECT_EQ(ticks[0].seq, 2u);
  EXPECT_TRUE(timesTo(1).empty());
  idle(SCRIPT, 2, 9'000'000);
  idle(1, 1, NO_DEADLINE, 4);
  EXPECT_EQ(conductor->now(), 9'000'000u);
  EXPECT_EQ(conductor->stats().nudges, 2u);
}
