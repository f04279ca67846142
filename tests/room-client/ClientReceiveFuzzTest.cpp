// Whatever reaches the client from the medium is dropped or handled, never a crash or a lost
// packet: datagrams of any shape, frames of any bytes, and sealed messages from a known room whose
// content is random (texts of every kind, responses, returned paths with any path and extra, acks of
// any length, adverts with any app data), while the session waits for one answer after another.

#include "ClientSession.h"
#include "QuietClientRadio.h"
#include "EtherWire.h"
#include "RoomClientNode.h"

#include <SimAir.h>
#include <Utils.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <vector>

using namespace roomclient;

namespace {

class Fuzz {
 public:
  Fuzz()
      : rng(7), radio(clock, settings), client(radio, clock, rng, rtc, identity(11)),
        room_radio(clock, settings), room(room_radio, clock, rng, rtc, identity(12)),
        devnull(fopen(getenv("FUZZ_OUT") ? getenv("FUZZ_OUT") : "/dev/null", "w")), sink(devnull, true),
        session(client, clock, rtc, sink, options()) {
    client.setListener(&session);
    client.begin();
    from_room = client.nodes().put(room.self_id);
    to_client = room.nodes().put(client.self_id);
  }
  ~Fuzz() { fclose(devnull); }

  uint32_t next() {
    uint8_t b[4];
    rng.random(b, 4);
    return mesh::Utils::readLE32(b);
  }
  uint32_t below(uint32_t n) { return next() % n; }
  void fill(uint8_t* p, size_t n) { rng.random(p, n); }

  void deliverDatagram(const uint8_t* data, size_t len) { radio.handleDatagram(data, len); }

  // A frame as the medium hands it over: its start, then its intact end.
  void deliverFrame(const uint8_t* frame, size_t len) {
    deliverFrameToRadio(radio, settings, ++frame_id, frame, len, int16_t(int(below(400)) - 200), false);
  }

  // A packet the fake room built, on a random route, perhaps with one byte changed.
  void deliverPacket(mesh::Packet* pkt) {
    if (!pkt) return;
    uint8_t route = uint8_t(below(4));
    pkt->header = uint8_t((pkt->header & ~PH_ROUTE_MASK) | route);
    pkt->transport_codes[0] = uint16_t(next());
    pkt->transport_codes[1] = uint16_t(next());
    uint8_t count = uint8_t(below(5)), size = uint8_t(1 + below(3));
    pkt->setPathHashSizeAndCount(size, count);
    fill(pkt->path, size_t(count) * size);
    uint8_t raw[MAX_TRANS_UNIT + 1];
    uint8_t len = pkt->writeTo(raw);
    room.releasePacket(pkt);
    if (len == 0) return;
    if (below(4) == 0) raw[below(len)] ^= uint8_t(1 + below(255));
    deliverFrame(raw, len);
  }

  // Sealed content from the room: random bytes, some shaped as what a room sends.
  void deliverSealed() {
    uint8_t data[MAX_PACKET_PAYLOAD];
    size_t len = below(168);
    fill(data, len);
    switch (below(9)) {
    case 0: // a text message of any kind, often a pushed post
      if (len >= 5 && below(2)) data[4] = uint8_t(TEXT_KIND_SIGNED << 2 | (data[4] & 3));
      deliverPacket(room.createDatagram(PKT_TEXT, client.self_id, to_client->secret, data, len));
      break;
    case 1: // often answering one of the latest requests
    case 6:
    case 7:
    case 8:
      if (len >= 4 && below(2)) mesh::Utils::writeLE32(data, rtc.getCurrentTime() - below(12));
      deliverPacket(room.createDatagram(PKT_RESPONSE, client.self_id, to_client->secret, data, len));
      break;
    case 2: { // a returned path with any path and extra
      uint8_t path_len = uint8_t(next());
      if (!mesh::Packet::isValidPathLen(path_len)) path_len &= 0x0F;
      uint8_t path[MAX_PATH_SIZE];
      fill(path, sizeof(path));
      size_t extra_len = below(100);
      deliverPacket(room.createPathReturn(client.self_id, to_client->secret, path, path_len,
                                          uint8_t(below(16)), data, extra_len));
      break;
    }
    case 3:
      deliverPacket(room.createAck(data, uint8_t(below(12))));
      break;
    case 4:
      deliverPacket(room.createAdvert(room.self_id, data, below(33)));
      break;
    case 5:
      deliverPacket(room.createDatagram(PKT_REQUEST, client.self_id, to_client->secret, data, len));
    }
  }

  void step() {
    if (!session.busy()) session.run(COMMANDS[command++ % (sizeof(COMMANDS) / sizeof(COMMANDS[0]))]);
    radio.service();
    client.loop();
    session.tick();
    clock.advance(1 + below(300));
    rtc.setCurrentTime(rtc.getCurrentTime() + 1);
  }

  static constexpr const char* COMMANDS[] = {"login secret", "stats",  "telemetry", "admins",
                                             "post hello",   "sync 5", "cmd ver",   "rooms"};

  sim::SimClock clock;
  sim::SimRNG rng;
  sim::SimRTC rtc;
  LoraSettings settings;
  SilentRadio radio;
  RoomClientNode client;
  SilentRadio room_radio;
  RoomClientNode room; // only builds what a room would send
  FILE* devnull;
  EventSink sink;
  ClientSession session;
  KnownNode* from_room = nullptr;
  KnownNode* to_client = nullptr;
  uint32_t frame_id = 0;
  size_t command = 0;

 private:
  static mesh::LocalIdentity identity(uint64_t seed) {
    sim::SimRNG r(seed);
    for (;;) {
      mesh::LocalIdentity id(&r);
      if (mesh::LocalIdentity::validatePrivateKey(id.prv_key)) return id;
    }
  }
  static SessionOptions options() {
    SessionOptions o;
    o.timeout_s = 2;
    return o;
  }
};

TEST(ClientReceiveFuzz, anythingFromTheMediumIsDroppedOrHandled) {
  Fuzz f;
  f.session.run("room " + f.from_room->fullKey());
  for (int i = 0; i < 20000; i++) {
    switch (f.below(4)) {
    case 0: { // a datagram of any shape, mostly with a good header
      uint8_t d[ether::MAX_MESSAGE_SIZE + 8];
      size_t len = f.below(sizeof(d));
      f.fill(d, len);
      if (len >= ether::HEADER_SIZE && f.below(4)) {
        memcpy(d, ether::MAGIC, 4);
        d[4] = ether::PROTOCOL_VERSION;
        d[5] = uint8_t(ether::MSG_HELLO + f.below(9));
        mesh::Utils::writeLE32(d + 6, f.radio.nodeId());
      }
      f.deliverDatagram(d, len);
      break;
    }
    case 1: { // a frame of any bytes
      uint8_t frame[255];
      size_t len = 1 + f.below(255);
      f.fill(frame, len);
      f.deliverFrame(frame, len);
      break;
    }
    default:
      f.deliverSealed();
    }
    f.step();
  }
  // Let everything queued go out; then every packet is back in the pool.
  for (int i = 0; i < 1200; i++) {
    f.radio.service();
    f.client.loop();
    f.clock.advance(100);
  }
  EXPECT_TRUE(f.client.idle());
  EXPECT_EQ(f.client.packets().getFreeCount(), 16);
  EXPECT_EQ(f.room.packets().getFreeCount(), 16);
}

} // namespace
