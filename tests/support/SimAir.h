#pragma once
// A simulated air for tests: several nodes, each with a fake radio, share one in-memory medium and
// one test clock. Frames take their airtime to arrive, links are explicit and carry an SNR, and
// time only moves when the test runs the air. Nothing sleeps; every run is deterministic.
//
//   sim::SimClock clock;
//   sim::SimAir air(clock);
//   sim::SimRadio& ra = air.addRadio();  ...  air.link(ra, rb, 8.0f);
//   air.addNode(node_a, &pool_a);         // its loop() runs, its pool is checked at the end
//   air.run(2000);                        // two seconds of simulated time
//   air.log();                            // every frame put on the air
//   EXPECT_TRUE(air.settleAndCheckPools());
//
// The air keeps what each radio sent and heard, for the test to read. A long run that reads none of
// it (a fuzz target's) calls keepHistory(false): the air then holds only the frames still on the air
// or waiting to be read, and its memory stays flat however long it runs.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include <Dispatcher.h>
#include <SimClocks.h>
#include <Varnholt.h>
#include <gtest/gtest.h>
#include <helpers/SimpleMeshTables.h>
#include <helpers/StaticPoolPacketManager.h>

namespace sim {

// One frame put on the air.
struct Frame {
  int from;            // id of the sending radio, -1 for a frame handed in by the test
  unsigned long start; // when it went on the air
  unsigned long end;   // when it was fully received
  std::vector<uint8_t> bytes;
  float snr; // as heard (frames in a radio's heard() list)
};

class SimAir;

// The fake radio of one node.
class SimRadio : public mesh::Radio {
 public:
  SimRadio(SimAir& air, int id) : _air(air), _id(id) {}

  void begin() override { begin_calls++; }
  int recvRaw(uint8_t* bytes, int sz) override;
  uint32_t getEstAirtimeFor(int len_bytes) override;
  // Linear in SNR: -10 dB or worse scores 0, +10 dB or better scores 1.
  float packetScore(float snr, int packet_len) override;
  bool startSendRaw(const uint8_t* bytes, int len) override;
  bool isSendComplete() override;
  void onSendFinished() override { _transmitting = false; }
  void resetAGC() override { agc_resets++; }
  void triggerNoiseFloorCalibrate(int threshold) override;
  void setCADEnabled(bool enable) override;
  bool isInRecvMode() override { return !_transmitting && !stuck_out_of_rx; }
  // Wakes its node when a frame is ready or its own transmission ends.
  int pollMillis() override;
  // True while a linked radio is on the air (or the test says the channel is busy).
  bool isReceiving() override;
  float getLastRSSI() override { return -70.0f + _last_snr; }
  float getLastSNR() override { return _last_snr; }

  int id() const { return _id; }
  bool isTransmitting() const { return _transmitting; }
  // Frames on their way or waiting to be read, for a radio some node reads.
  bool hasPendingFrames() const { return _polled && !_inbox.empty(); }
  // Frames this radio put on the air, and frames delivered to it (whether or not they were read),
  // while the air keeps its history.
  const std::vector<Frame>& sent() const { return _sent; }
  const std::vector<Frame>& heard() const { return _heard; }
  // A frame arrives now with this SNR, from no radio of the air.
  void deliver(const std::vector<uint8_t>& bytes, float snr = 8.0f);

  // Faults the test can switch on.
  bool refuse_send = false;     // startSendRaw fails
  bool hang_send = false;       // a transmission never completes and never reaches anyone
  bool stuck_out_of_rx = false; // isInRecvMode stays false
  bool channel_busy = false;    // isReceiving stays true

  int begin_calls = 0;
  int agc_resets = 0;
  // While the air keeps its history: the interference threshold of each calibration, each CAD setting.
  std::vector<int> calibrations;
  std::vector<bool> cad_settings;

 private:
  friend class SimAir;
  struct Pending {
    unsigned long ready_at;
    std::vector<uint8_t> bytes;
    float snr;
  };
  void enqueue(Pending p);

  SimAir& _air;
  int _id;
  std::deque<Pending> _inbox; // in order of arrival
  std::vector<Frame> _sent, _heard;
  bool _transmitting = false;
  unsigned long _tx_end = 0;
  float _last_snr = 0.0f;
  bool _polled = false; // read by a node: frames left in a stand-in's inbox do not keep the air busy
};

// The common random source, wall clock, pool and seen table of a test node.
struct NodeParts {
  explicit NodeParts(uint64_t seed) : rng(seed) {}
  SimRNG rng;
  SimRTC rtc;
  StaticPoolPacketManager pool{32};
  SimpleMeshTables tables;
};

class SimAir {
 public:
  explicit SimAir(SimClock& clock) : _clock(clock) {}
  SimAir(const SimAir&) = delete;
  SimAir& operator=(const SimAir&) = delete;

  SimClock& clock() { return _clock; }

  // A new radio, linked to nobody yet.
  SimRadio& addRadio();
  // a and b hear each other with this SNR (both ways); link again to change it.
  void link(SimRadio& a, SimRadio& b, float snr_db = 8.0f);
  // Only `to` hears `from`, with this SNR.
  void linkOneWay(SimRadio& from, SimRadio& to, float snr_db = 8.0f);
  void unlink(SimRadio& a, SimRadio& b);
  // Each radio hears its neighbours in the list only: a line of hops.
  void chain(std::initializer_list<SimRadio*> radios, float snr_db = 8.0f);
  // Airtime of a frame: fixed_ms + len * per_byte_ms, truncated.
  void setAirtime(uint32_t fixed_ms, float per_byte_ms);
  uint32_t airtimeFor(int len) const;

  // A node the air drives: loop runs on every pass, and the pool (if given) must hold all of its
  // packets again once the scenario has settled.
  void addNode(std::function<void()> loop, mesh::Dispatcher& dispatcher, const mesh::PacketManager* pool,
               const char* name = "node");
  template <class Node> void addNode(Node& node, const mesh::PacketManager* pool, const char* name = "node") {
    addNode([&node] { node.loop(); }, node, pool, name);
  }

  // Runs every node for ms of simulated time. Between passes time jumps to the earliest moment a
  // node says it is due (its millisUntilDue), so a node that forgets to note a timer misses it.
  void run(unsigned long ms);
  // Runs until no node has anything queued and nothing is on the air, for at most max_ms.
  // True when the air went quiet.
  bool settle(unsigned long max_ms = 120000);
  // settle(), then every registered pool must be full again.
  ::testing::AssertionResult settleAndCheckPools(unsigned long max_ms = 120000);

  // Every frame put on the air, in order, while the air keeps its history.
  const std::vector<Frame>& log() const { return _log; }
  // Whether log(), each radio's sent() and heard(), calibrations and CAD settings are kept (the
  // default). Turning it off forgets what they hold.
  void keepHistory(bool keep);
  bool keepsHistory() const { return _keep_history; }
  // Frames the air holds now: its history, those still on the air, and those waiting in an inbox.
  size_t framesHeld() const;

 private:
  friend class SimRadio;
  struct Node {
    std::function<void()> loop;
    mesh::Dispatcher* dispatcher;
    const mesh::PacketManager* pool;
    int pool_size;
    const char* name;
  };
  // A frame on the air: who sent it and when, for telling a busy channel from a quiet one.
  struct Airing {
    int from;
    unsigned long start, end;
  };
  void transmit(SimRadio& from, const uint8_t* bytes, int len, unsigned long end);
  bool channelBusyFor(const SimRadio& radio) const;
  bool quiet() const;
  void pass(unsigned long& wait);

  SimClock& _clock;
  std::vector<std::unique_ptr<SimRadio>> _radios;
  std::map<std::pair<int, int>, float> _links; // (from, to) -> SNR
  std::vector<Node> _nodes;
  std::vector<Frame> _log;
  std::vector<Airing> _on_air; // every frame whose airtime has not ended (and some that just ended)
  bool _keep_history = true;
  uint32_t _air_fixed_ms = 20;
  float _air_per_byte_ms = 1.0f;
};

// Test fixture: a clock and an air, and the check that every node got all its packets back.
class SimAirTest : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_TRUE(air.settleAndCheckPools()); }

  SimClock clock;
  SimAir air{clock};
};

} // namespace sim
