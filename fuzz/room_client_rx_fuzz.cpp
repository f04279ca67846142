// The room client's receive path: datagrams of any shape from the medium, frames of any bytes, and
// messages a known room sealed for it with any content (texts of every kind, responses, returned
// paths, acks, adverts), while its session waits for one answer after another. Once everything
// queued has gone out, every packet is back in the client's pool.

#include "ClientSession.h"
#include "QuietClientRadio.h"
#include "EtherWire.h"
#include "RoomClientNode.h"

#include <SimAir.h>
#include <Utils.h>
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <vector>

using namespace roomclient;

namespace {

mesh::LocalIdentity identity(uint64_t seed) {
  sim::SimRNG r(seed);
  for (;;) {
    mesh::LocalIdentity id(&r);
    if (mesh::LocalIdentity::validatePrivateKey(id.prv_key)) return id;
  }
}

SessionOptions options() {
  SessionOptions o;
  o.timeout_s = 2;
  return o;
}

constexpr const char* COMMANDS[] = {"login secret", "stats",  "telemetry", "admins",
                                    "post hello",   "sync 5", "cmd ver",   "rooms"};

struct Client {
  sim::SimClock clock;
  sim::SimRNG rng{7};
  sim::SimRTC rtc;
  LoraSettings settings;
  SilentRadio radio{clock, settings};
  RoomClientNode client{radio, clock, rng, rtc, identity(11)};
  SilentRadio room_radio{clock, settings};
  RoomClientNode room{room_radio, clock, rng, rtc, identity(12)}; // only builds what a room sends
  FILE* devnull = fopen("/dev/null", "w");
  EventSink sink{devnull, true};
  ClientSession session{client, clock, rtc, sink, options()};
  KnownNode* from_room = nullptr;
  KnownNode* to_client = nullptr;
  uint32_t frame_id = 0;
  size_t command = 0;

  Client() {
    client.setListener(&session);
    client.begin();
    from_room = client.nodes().put(room.self_id);
    to_client = room.nodes().put(client.self_id);
    session.run("room " + from_room->fullKey());
  }

  // A frame as the medium hands it over: its start, then its end, intact or not.
  void deliverFrame(const uint8_t* frame, size_t len, int16_t snr_x10, bool corrupted) {
    deliverFrameToRadio(radio, settings, ++frame_id, frame, len, snr_x10, corrupted);
  }

  void deliverPacket(mesh::Packet* pkt, FuzzedDataProvider& in) {
    if (!pkt) return;
    const uint8_t route = in.ConsumeIntegral<uint8_t>();
    pkt->header = uint8_t((pkt->header & ~PH_ROUTE_MASK) | (route & PH_ROUTE_MASK));
    const uint8_t count = uint8_t((route >> 2) % 5), hash_size = uint8_t(1 + (route >> 5) % 3);
    pkt->setPathHashSizeAndCount(hash_size, count);
    std::vector<uint8_t> path = in.ConsumeBytes<uint8_t>(size_t(count) * hash_size);
    if (!path.empty()) memcpy(pkt->path, path.data(), path.size());
    uint8_t raw[MAX_TRANS_UNIT + 1];
    const uint8_t len = pkt->writeTo(raw);
    room.releasePacket(pkt);
    if (len > 0) deliverFrame(raw, len, 80, false);
  }

  void deliverSealed(FuzzedDataProvider& in) {
    const uint8_t kind = in.ConsumeIntegral<uint8_t>();
    std::vector<uint8_t> d = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 167));
    d.reserve(1); // data() is never null, even for an empty body
    if ((kind & 0x80) && d.size() >= 4) mesh::Utils::writeLE32(d.data(), rtc.getCurrentTime() - (kind & 7));
    const uint8_t* secret = to_client->secret;
    switch (kind % 6) {
    case 0:
      deliverPacket(room.createDatagram(PKT_TEXT, client.self_id, secret, d.data(), d.size()), in);
      break;
    case 1:
      deliverPacket(room.createDatagram(PKT_RESPONSE, client.self_id, secret, d.data(), d.size()), in);
      break;
    case 2: {
      uint8_t path[MAX_PATH_SIZE] = {};
      const uint8_t path_len = uint8_t((kind >> 3) & 0x0F);
      deliverPacket(room.createPathReturn(client.self_id, secret, path, path_len, uint8_t(kind >> 4),
                                          d.data(), d.size() > 100 ? 100 : d.size()),
                    in);
      break;
    }
    case 3:
      deliverPacket(room.createAck(d.data(), uint8_t(d.size() > 12 ? 12 : d.size())), in);
      break;
    case 4:
      deliverPacket(room.createAdvert(room.self_id, d.data(), d.size() > 32 ? 32 : d.size()), in);
      break;
    default:
      deliverPacket(room.createDatagram(PKT_REQUEST, client.self_id, secret, d.data(), d.size()), in);
    }
  }

  void step(uint32_t ms) {
    if (!session.busy()) session.run(COMMANDS[command++ % (sizeof(COMMANDS) / sizeof(COMMANDS[0]))]);
    radio.service();
    client.loop();
    session.tick();
    clock.advance(1 + ms);
    rtc.setCurrentTime(rtc.getCurrentTime() + 1);
  }
};

Client& shared() {
  static Client* c = new Client();
  return *c;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Client& c = shared();
  FuzzedDataProvider in(data, size);
  while (in.remaining_bytes() > 0) {
    const uint8_t op = in.ConsumeIntegral<uint8_t>();
    switch (op % 4) {
    case 0: { // a datagram of any shape, often with a good header
      std::vector<uint8_t> d =
          in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, ether::MAX_MESSAGE_SIZE + 8));
      if (d.size() >= ether::HEADER_SIZE && (op & 0x10)) {
        memcpy(d.data(), ether::MAGIC, 4);
        d[4] = ether::PROTOCOL_VERSION;
        mesh::Utils::writeLE32(d.data() + 6, c.radio.nodeId());
      }
      c.radio.handleDatagram(d.data(), d.size());
      break;
    }
    case 1: { // a frame of any bytes
      std::vector<uint8_t> f = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(1, 255));
      if (!f.empty())
        c.deliverFrame(f.data(), f.size(), int16_t(in.ConsumeIntegralInRange<int>(-200, 200)), op & 0x10);
      break;
    }
    default:
      c.deliverSealed(in);
    }
    c.step(in.ConsumeIntegralInRange<uint32_t>(0, 300));
  }
  // Let everything queued go out and every held flood be handled (they wait 32 s at most); then
  // every packet is back in the pool.
  for (int i = 0; i < 1200 && (!c.client.idle() || c.client.packets().getFreeCount() != 16); i++) {
    c.radio.service();
    c.client.loop();
    c.clock.advance(100);
  }
  if (!c.client.idle() || c.client.packets().getFreeCount() != 16 || c.room.packets().getFreeCount() != 16) {
    fprintf(stderr, "idle %d, free %d of 16, room's free %d of 16\n", c.client.idle(),
            c.client.packets().getFreeCount(), c.room.packets().getFreeCount());
    abort();
  }
  return 0;
}
