/*
 * Builds a simulated room server and clients that talk to it over a shared simulated air, for the
 * room tests. The fixture creates and starts the server, then adds clients, each linked to the
 * server's radio. A client's requests are built and encrypted with the secret it shares with the
 * server, and go out as a flood or to direct neighbours. What it receives is stored in one list,
 * which the tests read back, and pushed posts are acknowledged on the spot in the way ack_mode
 * says. Nothing arrives until the test lets the air run.
 */
#include "RoomHarness.h"

#include <helpers/TxtDataHelpers.h>

namespace room_test {

// Makes key pairs until the first byte of the public key fits, about 256 tries on average. Equal
// arguments give the same key every time. The hash byte fills the low byte of the generator's seed
// and seed goes above it: 0x31 starts from 0xA11CE031 with seed 0 and from 0xA11CE131 with seed 1,
// which yields another key with the same first byte.
mesh::LocalIdentity identityWithHash(uint8_t hash_byte, uint64_t seed) {
  sim::SimRNG rng(0xA11CE000u + hash_byte + (seed << 8));
  for (;;) {
    mesh::LocalIdentity id(&rng);
    if (id.pub_key[0] == hash_byte) return id;
  }
}

// Lowest byte first: 0x01020304 becomes 04 03 02 01.
std::vector<uint8_t> le32(uint32_t v) {
  std::vector<uint8_t> out(4);
  mesh::Utils::writeLE32(out.data(), v);
  return out;
}

// When via is given, the mesh uses that radio, though the server's own one is still added to the
// air. With drive false the air doesn't run the mesh, so a test can start it and send it commands
// without it taking part.
RoomServer::RoomServer(sim::SimAir& air, uint8_t hash_byte, mesh::Radio* via, bool drive)
    : radio(air.addRadio()), rng(0xBEEF), rtc(air.clock(), WALL_CLOCK_START),
      mesh(board, via ? *via : radio, air.clock(), rng, rtc, tables, node_radio, sensors, console) {
  mesh.self_id = identityWithHash(hash_byte);
  if (drive) air.addNode(mesh, mesh.getPacketManager(), "room");
}

void RoomServer::start() {
  // PortduinoFS is one object for the whole process, so it must point at this server's folder
  // before the mesh reads its files. Starting a second server moves it to that one's folder.
  PortduinoFS.impl()->mountpoint(files.dir.c_str());
  fs.begin();
  mesh.begin(&fs);
}

// The line is copied because the handler takes a buffer it may write to. The copy has 256 bytes,
// so this suits ordinary commands and not lines of any length.
std::string RoomServer::command(const char* line, uint32_t sender_timestamp) {
  char buf[256];
  StrHelper::strncpy(buf, line, sizeof(buf));
  char reply[REPLY_BUFFER_SIZE + 8];
  memset(reply, 0x7E, sizeof(reply));
  reply[0] = 0;
  mesh.handleCommand(sender_timestamp, buf, reply);
  // Nothing is written past the 160 bytes every caller gives.
  for (size_t i = REPLY_BUFFER_SIZE; i < sizeof(reply); i++) EXPECT_EQ(reply[i], 0x7E) << line;
  return std::string(reply);
}

RoomClient::RoomClient(sim::SimAir& air, uint8_t hash_byte, const mesh::Identity& server_id, const char* name)
    : sim::NodeParts(hash_byte + 7u), mesh::Mesh(air.addRadio(), air.clock(), rng, rtc, pool, tables),
      radio(static_cast<sim::SimRadio&>(*_radio)), server(server_id) {
  self_id = identityWithHash(hash_byte);
  // Needs self_id, so it must follow the line above; the requests below are encrypted with this
  // secret.
  self_id.calcSharedSecret(secret, server);
  air.addNode(*this, &pool, name);
  begin();
}

void RoomClient::send(mesh::Packet* pkt, Send how) {
  // Catches a packet that could not be created. The ASSERT leaves this function only, and the
  // caller carries on.
  ASSERT_NE(pkt, nullptr);
  if (how == Send::FLOOD) {
    sendFlood(pkt, 0);
  } else {
    sendZeroHop(pkt);
  }
}

void RoomClient::login(uint32_t timestamp, const char* password, uint32_t sync_since, Send how) {
  uint8_t data[MAX_MESSAGE_DATA];
  size_t len = buildLogin(data, timestamp, sync_since, password);
  ASSERT_GT(len, 0u) << "password too long";
  // Sends the client's own identity along, since the server may not know this client before its
  // first login.
  send(createAnonDatagram(PKT_ANON_REQUEST, self_id, server, secret, data, len), how);
}

void RoomClient::sendText(uint32_t timestamp, uint8_t kind, const char* text, Send how, uint8_t attempt) {
  uint8_t data[MAX_MESSAGE_DATA];
  size_t len = buildText(data, timestamp, kind, attempt, text);
  ASSERT_GT(len, 0u) << "text too long";
  send(createDatagram(PKT_TEXT, server, secret, data, len), how);
}

void RoomClient::sendRequest(uint32_t timestamp, uint8_t code, const std::vector<uint8_t>& body, Send how) {
  uint8_t data[MAX_MESSAGE_DATA];
  size_t len = buildRequest(data, timestamp, code, body.data(), body.size());
  ASSERT_GT(len, 0u) << "body too long";
  send(createDatagram(PKT_REQUEST, server, secret, data, len), how);
}

void RoomClient::sendRequestScoped(uint32_t timestamp, uint8_t code, const TransportKey& key) {
  uint8_t data[MAX_MESSAGE_DATA];
  size_t len = buildRequest(data, timestamp, code, nullptr, 0);
  mesh::Packet* pkt = createDatagram(PKT_REQUEST, server, secret, data, len);
  ASSERT_NE(pkt, nullptr);
  // The code is calculated from the finished packet, so the packet has to be created first and not
  // changed afterwards.
  uint16_t codes[2] = {key.calcTransportCode(pkt), 0};
  sendFlood(pkt, codes, 0, 1);
}

void RoomClient::sendBareAck(const uint8_t* code, Send how) {
  uint32_t crc;
  // Copies the four bytes as they are, which works at any alignment.
  memcpy(&crc, code, 4);
  send(createAck(crc), how);
}

void RoomClient::sendPathWithAck(const uint8_t* code) {
  // Carries the acknowledgement as the extra part of a path return whose path is empty.
  send(createPathReturn(server, secret, nullptr, 0, PKT_ACK, code, 4), Send::FLOOD);
}

// The client's public key goes into the code, so two clients that get the same push answer with
// different codes.
std::vector<uint8_t> RoomClient::ackFor(const std::vector<uint8_t>& push) const {
  return le32(pushAckCode(push.data(), push.size(), self_id.pub_key));
}

namespace {

// Whether data is a pushed post with room for its text.
bool isPush(uint8_t type, const uint8_t* data, size_t len) {
  // The length is tested first, so a short packet is turned down before data[4] is read. A push
  // with a header and no text doesn't count.
  return type == PKT_TEXT && len > PUSH_HEADER_SIZE && textKindOf(data[4]) == TEXT_KIND_SIGNED;
}

} // namespace

std::vector<std::string> RoomClient::pushedTexts() const {
  std::vector<std::string> out;
  for (const Received& r : received) {
    if (!isPush(r.type, r.data.data(), r.data.size())) continue;
    const uint8_t* d = r.data.data();
    // textEnd gives an offset from the start of the data, so the header size is taken off to get
    // the length of the text.
    out.emplace_back(reinterpret_cast<const char*>(d + PUSH_HEADER_SIZE),
                     textEnd(d, PUSH_HEADER_SIZE, r.data.size()) - PUSH_HEADER_SIZE);
  }
  return out;
}

// The pointers lead into received, so use them before more packets arrive or the list is cleared.
std::vector<const Received*> RoomClient::ofType(uint8_t type) const {
  std::vector<const Received*> out;
  for (const Received& r : received) {
    if (r.type == type) out.push_back(&r);
  }
  return out;
}

void RoomClient::onPeerDataRecv(mesh::Packet* pkt, uint8_t type, int, const uint8_t*, uint8_t* data,
                                size_t len) {
  // Recorded before anything else, so packets of other types and pushes left unacknowledged can be
  // checked too.
  received.push_back(
      Received{type, false, pkt->getRouteType(), std::vector<uint8_t>(data, data + len), _ms->getMillis()});
  if (!isPush(type, data, len)) return;
  std::vector<uint8_t> ack = ackFor(received.back().data);
  switch (ack_mode) {
  case AckMode::NONE:
    break;
  case AckMode::BARE_FLOOD:
    sendBareAck(ack.data(), Send::FLOOD);
    break;
  case AckMode::BARE_DIRECT:
    sendBareAck(ack.data(), Send::DIRECT);
    break;
  case AckMode::PATH_RETURN:
    sendPathWithAck(ack.data());
    break;
  }
}

bool RoomClient::onPeerPathRecv(mesh::Packet* pkt, int, const uint8_t*, uint8_t*, uint8_t, uint8_t extra_type,
                                uint8_t* extra, uint8_t extra_len) {
  // The true marks data that came inside a path return, which tells it from the same type received
  // as a packet of its own.
  received.push_back(Received{extra_type, true, pkt->getRouteType(),
                              std::vector<uint8_t>(extra, extra + extra_len), _ms->getMillis()});
  return false;
}

void RoomClient::onAckRecv(mesh::Packet* pkt, uint32_t) {
  received.push_back(Received{pkt->getPayloadType(), false, pkt->getRouteType(),
                              std::vector<uint8_t>(pkt->payload, pkt->payload + pkt->payload_len),
                              _ms->getMillis()});
}

void RoomTest::SetUp() {
  server = std::make_unique<RoomServer>(air);
  // The hook runs between construction and start, so a test can put files in place for the server
  // to load.
  if (before_start) before_start(*server);
  server->start();
}

RoomClient& RoomTest::addClient(uint8_t hash_byte, float snr) {
  clients.push_back(std::make_unique<RoomClient>(air, hash_byte, server->mesh.self_id));
  air.link(server->radio, clients.back()->radio, snr);
  // Each client is held by its own pointer, so this reference stays good when more clients are
  // added.
  return *clients.back();
}

RoomClient& RoomTest::loggedIn(uint8_t hash_byte, const char* password, uint32_t timestamp,
                               uint32_t sync_since) {
  RoomClient& c = addClient(hash_byte);
  size_t before = c.received.size();
  c.login(timestamp, password, sync_since);
  air.run(1500);
  // Any packet that arrives counts as a response, so a test that needs a successful login has to
  // look at what it says.
  EXPECT_GT(c.received.size(), before) << "no login response";
  return c;
}

} // namespace room_test
