// Radio frames into a whole room server on the simulated air: raw frames as the radio hands them over,
// and messages sealed by clients logged in as administrator, guest and read-only reader, and by a
// stranger who never logged in (texts of every kind, requests, logins, returned paths, acks). Once the
// air is quiet again, every packet of every node must be back in its pool.
//
// The air keeps no history and every input ends with what the clients received and the console printed
// cleared, so an input frees all it allocated: libFuzzer then neither runs it a second time nor scans
// the heap for leaks, which it does only after an input that ends with more allocations than frees.

#include "MemoryFiles.h"
#include "RoomHarness.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>

using namespace room_test;

namespace {

struct Room {
  sim::SimClock clock;
  sim::SimAir air{clock};
  RoomServer server{air};
  std::vector<std::unique_ptr<RoomClient>> clients;
  uint32_t timestamp = 1000;

  Room() {
    air.keepHistory(false);
    server.start();
    server.command("set allow.read.only on");
    // Administrator, guest, read-only reader (any other password), stranger.
    const char* const passwords[] = {"brassfen", "corvo", "anything", nullptr};
    uint8_t hash = 0x21;
    for (const char* pw : passwords) {
      clients.push_back(std::make_unique<RoomClient>(air, hash++, server.mesh.self_id));
      air.link(server.radio, clients.back()->radio);
      if (pw) clients.back()->login(timestamp++, pw);
      air.run(1500);
    }
    if (!air.settle()) abort();
    forget();
  }

  // What the test side kept of the last input.
  void forget() {
    for (auto& c : clients) c->received.clear();
    server.console.text.clear();
  }
};

Room* shared_room = nullptr;

Room& sharedRoom() {
  if (!shared_room) {
    shared_room = new Room();
    std::atexit([] { delete shared_room; }); // its file tree goes with it
  }
  return *shared_room;
}

void sendSealed(RoomClient& c, FuzzedDataProvider& in, uint32_t ts) {
  const uint8_t kind = in.ConsumeIntegral<uint8_t>();
  std::vector<uint8_t> body = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 170));
  body.reserve(1); // data() is never null, even for an empty body
  const bool flood = kind & 0x80;
  mesh::Packet* pkt = nullptr;
  switch (kind % 6) {
  case 0: { // a text: timestamp, kind and attempt, then the text
    std::vector<uint8_t> d = le32(ts);
    d.insert(d.end(), body.begin(), body.end());
    pkt = c.createDatagram(PKT_TEXT, c.server, c.secret, d.data(), d.size());
    break;
  }
  case 1: { // a request: timestamp, code, body
    std::vector<uint8_t> d = le32(ts);
    d.insert(d.end(), body.begin(), body.end());
    pkt = c.createDatagram(PKT_REQUEST, c.server, c.secret, d.data(), d.size());
    break;
  }
  case 2: // a login of any content
    pkt = c.createAnonDatagram(PKT_ANON_REQUEST, c.self_id, c.server, c.secret, body.data(), body.size());
    break;
  case 3: { // a returned path with any path and extra
    uint8_t path[MAX_PATH_SIZE] = {};
    const uint8_t path_len = uint8_t(body.empty() ? 0 : body[0] & 0x0F);
    pkt = c.createPathReturn(c.server, c.secret, path, path_len, uint8_t(kind >> 3 & 0x0F), body.data(),
                             body.size() > 100 ? 100 : body.size());
    break;
  }
  case 4: // an acknowledgement of any length
    pkt = c.createAck(body.data(), uint8_t(body.size() > 12 ? 12 : body.size()));
    break;
  default: // anything else sealed for the server
    pkt = c.createDatagram(uint8_t(kind >> 3 & 0x0F), c.server, c.secret, body.data(), body.size());
  }
  if (!pkt) return;
  if (flood) {
    c.sendFlood(pkt, 0);
  } else {
    c.sendZeroHop(pkt);
  }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  keepFilesInMemory("room_air_fuzz");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Room& r = sharedRoom();
  FuzzedDataProvider in(data, size);
  for (int frames = 0; frames < 16 && in.remaining_bytes() > 0; frames++) {
    const uint8_t how = in.ConsumeIntegral<uint8_t>();
    if (how % 5 == 4) { // a raw frame, as heard with any SNR
      const float snr = float(in.ConsumeIntegralInRange<int>(-200, 200)) / 10.0f;
      r.server.radio.deliver(in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 255)), snr);
    } else {
      sendSealed(*r.clients[how % 5], in, r.timestamp++);
    }
    r.air.run(in.ConsumeIntegralInRange<unsigned>(0, 4000));
  }
  ::testing::AssertionResult whole = r.air.settleAndCheckPools(600000);
  if (!whole) {
    fprintf(stderr, "%s\n", whole.message());
    abort();
  }
  r.forget();
  return 0;
}
