// Frames through the medium with hundreds of registered stations: through the model alone, and
// through the server on real loopback sockets. Items are receptions (one frame at one receiver).

#include "EtherWire.h"
#include "medium/Medium.h"
#include "server/EtherServer.h"

#include <UdpStation.h>

#include <benchmark/benchmark.h>

#include <vector>

using namespace ether;

namespace {

class CountingOutbox : public Outbox {
 public:
  uint64_t count = 0;
  void send(const Peer&, const uint8_t*, size_t) override { count++; }
};

Frame benchFrame(uint32_t airtime_us) {
  Frame f;
  f.params = RadioParams{869'525'000, 62'500, 8, 5, 0x12, 22, 32, FRAME_CRC_ON};
  f.airtime_us = airtime_us;
  f.payload_len = 60;
  return f;
}

Peer peerOf(uint32_t id) {
  return Peer{0x7F000001, uint16_t(20000 + id)};
}

void registerAll(Medium& m, uint64_t now, uint32_t n) {
  uint8_t b[MAX_MESSAGE_SIZE];
  for (uint32_t id = 1; id <= n; id++)
    m.handleDatagram(now, peerOf(id), true, b, encodeHello(b, id, ROLE_RADIO));
}

// One frame at a time, every station hears every other.
void BM_ModelFullMesh(benchmark::State& state) {
  uint32_t n = uint32_t(state.range(0));
  CountingOutbox out;
  Medium m(out, LinkTable::fullMesh(), 1);
  uint64_t now = 1'000'000;
  registerAll(m, now, n);
  uint8_t b[MAX_MESSAGE_SIZE];
  uint32_t sender = 1;
  for (auto _ : state) {
    size_t l = encodeTx(b, sender, benchFrame(1'000));
    m.handleDatagram(now, peerOf(sender), true, b, l);
    now += 2'000;
    m.advance(now);
    sender = sender % n + 1;
    if (now % 4'000'000 == 0) registerAll(m, now, n); // stay registered
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * (n - 1));
  state.counters["frames/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ModelFullMesh)->Arg(100)->Arg(500);

// Eight senders at once on the same channel: every reception checks the others for a collision.
void BM_ModelEightAtOnce(benchmark::State& state) {
  uint32_t n = uint32_t(state.range(0));
  CountingOutbox out;
  Medium m(out, LinkTable::fullMesh(), 1);
  uint64_t now = 1'000'000;
  registerAll(m, now, n);
  uint8_t b[MAX_MESSAGE_SIZE];
  uint32_t sender = 1;
  for (auto _ : state) {
    for (int k = 0; k < 8; k++) {
      size_t l = encodeTx(b, sender, benchFrame(1'000));
      m.handleDatagram(now, peerOf(sender), true, b, l);
      sender = sender % n + 1;
      now += 10;
    }
    now += 2'000;
    m.advance(now);
    if (now / 4'000'000 != (now - 2'080) / 4'000'000) registerAll(m, now, n);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * 8 * (n - 1));
}
BENCHMARK(BM_ModelEightAtOnce)->Arg(100)->Arg(500);

// Each station linked to its 10 neighbours only: the work per frame must not grow with the station count.
void BM_ModelTenNeighbours(benchmark::State& state) {
  uint32_t n = uint32_t(state.range(0));
  LinkTable t;
  for (uint32_t a = 1; a <= n; a++)
    for (uint32_t k = 1; k <= 10; k++) t.set(a, (a + k - 1) % n + 1, LinkParams{});
  CountingOutbox out;
  Medium m(out, t, 1);
  uint64_t now = 1'000'000;
  registerAll(m, now, n);
  uint8_t b[MAX_MESSAGE_SIZE];
  uint32_t sender = 1;
  for (auto _ : state) {
    size_t l = encodeTx(b, sender, benchFrame(1'000));
    m.handleDatagram(now, peerOf(sender), true, b, l);
    now += 2'000;
    m.advance(now);
    sender = sender % n + 1;
    if (now % 4'000'000 == 0) registerAll(m, now, n);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * 10);
}
BENCHMARK(BM_ModelTenNeighbours)->Arg(100)->Arg(500);

// The server in this thread on a loopback port; every station a socket of its own.
void BM_LoopbackFullMesh(benchmark::State& state) {
  uint32_t n = uint32_t(state.range(0));
  MonotonicClock clock;
  EtherServer server(LinkTable::fullMesh(), 1, clock);
  std::string err;
  if (!server.open("127.0.0.1", 0, err)) {
    state.SkipWithError(err.c_str());
    return;
  }
  std::vector<testkit::UdpSocket> stations(n);
  uint8_t b[MAX_MESSAGE_SIZE];
  auto hello = [&] {
    for (uint32_t i = 0; i < n; i++) stations[i].sendTo(server.port(), b, encodeHello(b, i + 1, ROLE_RADIO));
    while (server.medium().stationCount() < n) server.pollOnce(1'000);
    for (auto& s : stations) s.drain();
  };
  hello();
  uint64_t received = 0;
  uint64_t last_hello = clock.nowUs();
  uint32_t sender = 0;
  for (auto _ : state) {
    stations[sender].sendTo(server.port(), b, encodeTx(b, sender + 1, benchFrame(1)));
    uint64_t frames = server.medium().stats().frames;
    while (server.medium().stats().frames == frames || server.medium().framesInFlight() > 0)
      server.pollOnce(100);
    for (auto& s : stations) received += uint64_t(s.drain());
    sender = (sender + 1) % n;
    if (clock.nowUs() - last_hello > 2'000'000) {
      state.PauseTiming();
      hello();
      last_hello = clock.nowUs();
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * (n - 1));
  state.counters["received/frame"] = double(received) / double(state.iterations());
  state.counters["unsent"] = double(server.sendFailures());
}
BENCHMARK(BM_LoopbackFullMesh)->Arg(100)->Arg(500)->Unit(benchmark::kMicrosecond);

} // namespace
