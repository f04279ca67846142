// CPU cost of one received frame, from the radio's bytes through the dispatcher and the routing
// layer to the packet's fate, for four kinds of traffic. Each is shown beside the crypto its packet
// cannot avoid (the duplicate-detection hash, the MAC checks and decryption, the signature check);
// the "ratio" counter is the receive path's time over that floor.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <vector>

#include <Mesh.h>
#include <SimClocks.h>
#include <Utils.h>
#include <helpers/SimpleMeshTables.h>
#include <helpers/StaticPoolPacketManager.h>

namespace {

constexpr int CANDIDATES = 20;  // peers sharing the sender's one-byte hash
constexpr int DISTINCT = 512;   // distinct packets cycled through, more than the seen table holds
constexpr int TEXT_LEN = 100;   // plaintext of each datagram
constexpr int DUPLICATES = 100; // distinct packets a duplicate repeats, all still in the seen table

// Hands the dispatcher one frame per pass and accepts anything it sends.
class OneFrameRadio : public mesh::Radio {
 public:
  const std::vector<uint8_t>* next = nullptr;
  int recvRaw(uint8_t* bytes, int sz) override {
    if (!next) return 0;
    int len = std::min(static_cast<int>(next->size()), sz);
    memcpy(bytes, next->data(), len);
    next = nullptr;
    return len;
  }
  uint32_t getEstAirtimeFor(int len) override { return 20 + len; }
  float packetScore(float, int) override { return 1.0f; }
  bool startSendRaw(const uint8_t*, int) override { return true; }
  bool isSendComplete() override { return true; }
  void onSendFinished() override {}
  bool isInRecvMode() override { return true; }
  float getLastSNR() override { return 8.0f; }
};

mesh::LocalIdentity identityWithHash(sim::SimRNG& rng, uint8_t hash) {
  for (;;) {
    mesh::LocalIdentity id(&rng);
    if (id.pub_key[0] == hash) return id;
  }
}

class BenchNode : public mesh::Mesh {
 public:
  BenchNode(OneFrameRadio& radio, sim::SimClock& ms, sim::SimRNG& rng, sim::SimRTC& rtc,
            StaticPoolPacketManager& mgr, SimpleMeshTables& tables)
      : mesh::Mesh(radio, ms, rng, rtc, mgr, tables), _pool(mgr) {}

  bool forward = false;
  uint8_t secrets[CANDIDATES][32];
  int delivered = 0;

  void start() {
    begin();
    next_tx_time = 0xFFFFFFFFFFFFul; // never transmit: only the receive path is measured
  }
  // One dispatcher pass over the frame, then whatever it queued for relaying is dropped.
  void receive(OneFrameRadio& radio, const std::vector<uint8_t>& frame) {
    radio.next = &frame;
    loop();
    while (mesh::Packet* p = _pool.removeOutboundByIdx(0)) _pool.free(p);
  }

 protected:
  bool allowPacketForward(const mesh::Packet*) override { return forward; }
  uint32_t getRetransmitDelay(const mesh::Packet*) override { return 0; }
  int searchPeersByHash(const uint8_t*) override { return CANDIDATES; }
  void getPeerSharedSecret(uint8_t* dest, int idx) override { memcpy(dest, secrets[idx], 32); }
  void onPeerDataRecv(mesh::Packet*, uint8_t, int, const uint8_t*, uint8_t*, size_t) override { delivered++; }
  void onAdvertRecv(mesh::Packet*, const mesh::Identity&, uint32_t, const uint8_t*, size_t) override {
    delivered++;
  }

 private:
  StaticPoolPacketManager& _pool;
};

std::vector<uint8_t> wire(const mesh::Packet& p) {
  uint8_t buf[MAX_TRANS_UNIT];
  return std::vector<uint8_t>(buf, buf + p.writeTo(buf));
}

// Everything one benchmark needs: a node, its peers' keys and a set of frames.
struct Setup {
  sim::SimClock clock{100000}; // never moves: the receive path alone is measured
  sim::SimRNG rng;
  sim::SimRTC rtc;
  OneFrameRadio radio;
  StaticPoolPacketManager pool{32};
  SimpleMeshTables tables;
  BenchNode node{radio, clock, rng, rtc, pool, tables};
  mesh::LocalIdentity sender;
  std::vector<std::vector<uint8_t>> frames;

  Setup() {
    node.self_id = identityWithHash(rng, 0x42);
    sender = identityWithHash(rng, 0x17);
    for (int i = 0; i < CANDIDATES - 1; i++) rng.random(node.secrets[i], 32);
    node.self_id.calcSharedSecret(node.secrets[CANDIDATES - 1], sender); // only the last one opens
    node.start();
    // A table of other packets, so a lookup that misses scans all of it and the first packet
    // recorded lands in the last entry.
    for (uint32_t i = 0; i < MAX_PACKET_HASHES - 1; i++) {
      mesh::Packet p;
      p.header = PKT_RAW << PH_TYPE_SHIFT;
      p.payload_len = 4;
      memcpy(p.payload, &i, 4);
      tables.markSeen(&p);
    }
  }

  // Flood datagrams from `sender`, to this node or to another one.
  void makeDatagrams(bool to_me) {
    mesh::Identity other = identityWithHash(rng, 0x99);
    const mesh::Identity& dest = to_me ? static_cast<const mesh::Identity&>(node.self_id) : other;
    uint8_t secret[32];
    sender.calcSharedSecret(secret, dest);
    uint8_t text[TEXT_LEN];
    for (int i = 0; i < DISTINCT; i++) {
      rng.random(text, sizeof(text));
      mesh::Packet p;
      p.header = (PKT_TEXT << PH_TYPE_SHIFT) | ROUTE_FLOOD;
      p.setPathHashSizeAndCount(1, 2);
      p.path[0] = 0x31;
      p.path[1] = 0x32;
      dest.copyHashTo(&p.payload[0]);
      sender.copyHashTo(&p.payload[1]);
      p.payload_len =
          static_cast<uint16_t>(2 + mesh::Utils::encryptThenMAC(secret, &p.payload[2], text, TEXT_LEN));
      frames.push_back(wire(p));
    }
  }

  void makeAdverts() {
    const uint8_t app[] = {0x83, 'R', 'o', 'o', 'm', ' ', 'o', 'n', 'e'};
    uint8_t message[32 + 4 + sizeof(app)];
    for (int i = 0; i < DISTINCT; i++) {
      mesh::Packet p;
      p.header = (PKT_ADVERT << PH_TYPE_SHIFT) | ROUTE_FLOOD;
      p.path_len = 0;
      uint32_t ts = 1700000000u + i;
      memcpy(p.payload, sender.pub_key, 32);
      memcpy(&p.payload[32], &ts, 4);
      memcpy(&p.payload[100], app, sizeof(app));
      memcpy(message, p.payload, 36);
      memcpy(&message[36], app, sizeof(app));
      sender.sign(&p.payload[36], message, sizeof(message));
      p.payload_len = 100 + sizeof(app);
      frames.push_back(wire(p));
    }
  }
};

// The crypto floor of one packet, timed the same way as the receive path: calls for at least 200 ms.
template <class Fn> double nanosPerCall(Fn fn) {
  auto t0 = std::chrono::steady_clock::now();
  auto t1 = t0;
  long calls = 0;
  do {
    for (int k = 0; k < 100; k++) fn(static_cast<int>(calls++));
    t1 = std::chrono::steady_clock::now();
  } while (t1 - t0 < std::chrono::milliseconds(200));
  return std::chrono::duration<double, std::nano>(t1 - t0).count() / calls;
}

// Runs the receive path over the frames and reports its cost beside the given floor.
template <class Floor> void measure(benchmark::State& state, Setup& s, Floor floor_of) {
  const double floor_ns = nanosPerCall(floor_of);
  size_t i = 0;
  auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    s.node.receive(s.radio, s.frames[i]);
    if (++i == s.frames.size()) i = 0;
  }
  auto t1 = std::chrono::steady_clock::now();
  double path_ns = std::chrono::duration<double, std::nano>(t1 - t0).count() / state.iterations();
  state.counters["crypto_ns"] = floor_ns;
  state.counters["ratio"] = path_ns / floor_ns;
  if (s.pool.getFreeCount() != 32) state.SkipWithError("packets lost from the pool");
}

// The packet hash the seen table needs: SHA-256 over the payload type and the payload.
void packetHash(const std::vector<uint8_t>& frame) {
  mesh::Packet p;
  mesh::Dispatcher::tryParsePacket(&p, frame.data(), static_cast<int>(frame.size()));
  uint8_t h[PACKET_HASH_SIZE];
  p.calculatePacketHash(h);
  benchmark::DoNotOptimize(h);
}

void BM_DuplicateFlood(benchmark::State& state) {
  // Distinct packets, each seen once before: every pass is a duplicate of one handled earlier.
  Setup s;
  s.makeDatagrams(false);
  s.frames.resize(DUPLICATES);
  for (const auto& f : s.frames) s.node.receive(s.radio, f);
  measure(state, s, [&](int i) { packetHash(s.frames[i % DUPLICATES]); });
}

void BM_FloodToRelay(benchmark::State& state) {
  Setup s;
  s.node.forward = true;
  s.makeDatagrams(false);
  measure(state, s, [&](int i) { packetHash(s.frames[i % DISTINCT]); });
}

void BM_DatagramForMeLastOfTwentyCandidates(benchmark::State& state) {
  Setup s;
  s.makeDatagrams(true);
  uint8_t plain[MAX_PACKET_PAYLOAD];
  measure(state, s, [&](int i) {
    const std::vector<uint8_t>& f = s.frames[i % DISTINCT];
    packetHash(f);
    // header, path length byte, two path bytes, dest and src hash, then the sealed data
    const uint8_t* sealed = &f[6];
    int sealed_len = static_cast<int>(f.size()) - 6;
    for (int k = 0; k < CANDIDATES; k++) {
      benchmark::DoNotOptimize(mesh::Utils::MACThenDecrypt(s.node.secrets[k], plain, sealed, sealed_len));
    }
  });
  if (s.node.delivered == 0) state.SkipWithError("no datagram was opened");
}

void BM_ValidAdvert(benchmark::State& state) {
  Setup s;
  s.makeAdverts();
  measure(state, s, [&](int i) {
    const std::vector<uint8_t>& f = s.frames[i % DISTINCT];
    packetHash(f);
    const uint8_t* payload = &f[2];
    uint8_t message[32 + 4 + 32];
    size_t app_len = f.size() - 2 - 100;
    memcpy(message, payload, 36);
    memcpy(&message[36], &payload[100], app_len);
    benchmark::DoNotOptimize(s.sender.verify(&payload[36], message, static_cast<int>(36 + app_len)));
  });
  if (s.node.delivered == 0) state.SkipWithError("no advert was accepted");
}

BENCHMARK(BM_DuplicateFlood);
BENCHMARK(BM_FloodToRelay);
BENCHMARK(BM_DatagramForMeLastOfTwentyCandidates);
BENCHMARK(BM_ValidAdvert);

} // namespace
