/*
 * Decides what becomes of each received packet, and builds and queues outgoing ones. onRecvPacket
 * sorts by route and type into handlers, which check the length, consult the seen-packet table and
 * pass opened or verified content to hooks. Flooded traffic that may travel on ends in
 * routeRecvPacket, which appends this node's hash to the path; a direct relay removes its own hash
 * from the front instead. On the way out, a builder takes a packet from the pool and fills the
 * payload, then a send method sets route and path, records the packet as seen and queues it.
 * Sending hands over ownership of the packet.
 */
#include "Mesh.h"

#include <cstring>

#include <Crypto.h>
#include <Utils.h>

namespace mesh {

namespace {

// Minimum payloads of the addressed kinds: the hashes or key in front of at least some sealed data.
constexpr int MIN_DATAGRAM_PAYLOAD = 5; // dest hash, src hash, sealed data
constexpr int MIN_ANON_PAYLOAD = 36;    // dest hash, sender key, sealed data
constexpr int MIN_GROUP_PAYLOAD = 4;    // channel hash, sealed data
// 32 + 4 + 64 bytes; the app data starts right after.
constexpr int ADVERT_HEADER_SIZE = 100; // key, timestamp, signature
constexpr size_t MAX_APP_DATA = 32;     // advert app data covered by the signature
constexpr int TRACE_HEADER_SIZE = 9;    // tag, auth code, flags
constexpr int ACK_CODE_SIZE = 4;
constexpr int MAX_CHANNEL_MATCHES = 4;
// A trace's path holds one SNR byte per hop and must stay a valid one-byte-hash path length.
constexpr uint16_t MAX_TRACE_SNRS = 63;
// Gap between re-sent acks on a direct route.
constexpr uint32_t ACK_RESEND_SPACING_MS = 300;
constexpr uint32_t PATH_RETURN_DELAY_MS = 500;
// Receivers keep the low four bits of the type, so they see this as 15.
constexpr uint8_t NO_EXTRA_TYPE = 0xFF;

// Priorities of queued packets: lower goes first.
constexpr uint8_t PRI_DIRECT = 0;
constexpr uint8_t PRI_FLOOD = 1;
constexpr uint8_t PRI_DIRECT_PATH = 1;
constexpr uint8_t PRI_FLOOD_PATH = 2;
constexpr uint8_t PRI_FLOOD_ADVERT = 3;
constexpr uint8_t PRI_TRACE = 5;

} // namespace

Mesh::Mesh(Radio& radio, MillisecondClock& ms, RNG& rng, RTCClock& rtc, PacketManager& mgr,
           MeshTables& tables)
    : Dispatcher(radio, ms, mgr), _rng(&rng), _rtc(&rtc), _tables(&tables) {}

// Crypto is prepared before the radio starts, because a received packet can lead straight to
// decryption or a signature check.
void Mesh::begin() {
  crypto::prepare();
  Dispatcher::begin();
}

// A random multiple of 120 ms, so nodes that found the channel busy together tend not to retry
// together.
uint32_t Mesh::getCADFailRetryDelay() {
  return 120 * _rng->nextInt(1, 4);
}

// The delay is a random number of slots, each 52% of the packet's airtime. At 400 ms on air a slot
// is 208 ms, and a draw of 3 waits 624 ms. Neighbours that heard the same flood thus spread their
// relays.
uint32_t Mesh::getRetransmitDelay(const Packet* packet) {
  uint32_t t = _radio->getEstAirtimeFor(packet->getRawLength()) * 52 / 100;
  return t * _rng->nextInt(0, 5);
}

// ---- receiving ------------------------------------------------------------------------------------

DispatcherAction Mesh::onRecvPacket(Packet* pkt) {
  const uint8_t type = pkt->getPayloadType();
  // Traces are tested first because their path holds SNR readings, so its length says nothing
  // about hops left to travel. Other direct packets with hashes still in the path go to the relay
  // handler and do not reach the switch below.
  if (pkt->isRouteDirect()) {
    if (type == PKT_TRACE) return onRecvDirectTrace(pkt);
    if (type == PKT_CONTROL && pkt->payload_len > 0 && (pkt->payload[0] & 0x80)) {
      // For immediate neighbours only: never relayed.
      if (pkt->getPathHashCount() == 0) onControlDataRecv(pkt);
      return ACTION_RELEASE;
    }
    if (pkt->getPathHashCount() > 0) return onRecvDirectRelay(pkt);
  }
  // The filter runs ahead of the type handlers, so a flood it rejects is not recorded as seen by
  // them.
  if (pkt->isRouteFlood() && filterRecvFloodPacket(pkt)) return ACTION_RELEASE;

  // A flood, or a direct packet whose path is used up: this node may be the addressee.
  switch (type) {
  case PKT_REQUEST:
  case PKT_RESPONSE:
  case PKT_TEXT:
  case PKT_PATH:
    return onRecvDatagram(pkt);
  case PKT_ANON_REQUEST:
    return onRecvAnonDatagram(pkt);
  case PKT_GROUP_TEXT:
  case PKT_GROUP_DATA:
    return onRecvGroupDatagram(pkt);
  case PKT_ADVERT:
    return onRecvAdvert(pkt);
  case PKT_ACK:
    return onRecvAck(pkt);
  case PKT_MULTIPART:
    onRecvMultipartAck(pkt);
    return ACTION_RELEASE;
  case PKT_RAW:
    // Raw data is delivered only from a direct packet whose path is used up; by flood it is
    // dropped.
    if (pkt->isRouteDirect() && !_tables->wasSeen(pkt)) {
      _tables->markSeen(pkt);
      onRawDataRecv(pkt);
    }
    return ACTION_RELEASE;
  default:
    return ACTION_RELEASE; // traces by flood, other control data, unused types
  }
}

DispatcherAction Mesh::onRecvDirectTrace(Packet* pkt) {
  // A shorter payload would make the list length below negative and the header reads meaningless.
  if (pkt->payload_len < TRACE_HEADER_SIZE) return ACTION_RELEASE;
  if (pkt->path_len >= MAX_PATH_SIZE) return ACTION_RELEASE;

  uint32_t tag = Utils::readLE32(&pkt->payload[0]);
  uint32_t auth_code = Utils::readLE32(&pkt->payload[4]);
  uint8_t flags = pkt->payload[8];
  // The low two flag bits select hashes of 1, 2, 4 or 8 bytes.
  int hash_size = 1 << (flags & 3);
  int list_len = pkt->payload_len - TRACE_HEADER_SIZE;
  // The SNR bytes gathered so far count the hops made, which locates the next hash. With 2-byte
  // hashes and three hops made, the offset is 6: an 8-byte list still names one hop, while a
  // 6-byte list is finished.
  int offset = pkt->path_len * hash_size;
  const uint8_t* hop_list = &pkt->payload[TRACE_HEADER_SIZE];

  if (offset + hash_size <= list_len) {
    // The next hop's whole hash lies inside the list: relay when it is ours.
    if (pkt->path_len < MAX_TRACE_SNRS && self_id.isHashMatch(&hop_list[offset], hash_size) &&
        allowPacketForward(pkt) && !_tables->wasSeen(pkt)) {
      // Marked only when this node takes the hop, so overhearing a trace meant for another node
      // leaves no record that would block a later turn.
      _tables->markSeen(pkt);
      // The payload and its hop list stay unchanged; the longer path is what moves the next node
      // on to the following hash.
      pkt->path[pkt->path_len++] = static_cast<uint8_t>(pkt->_snr);
      return ACTION_RETRANSMIT_DELAYED(PRI_TRACE, getDirectRetransmitDelay(pkt));
    }
    return ACTION_RELEASE;
  }
  // A hash cut off by the end of the list is a hop left over in a malformed trace, not its end.
  if (offset < list_len) return ACTION_RELEASE;
  // The list is used up, or was empty from the start. There is no seen check on this branch, so
  // repeated copies are reported again.
  onTraceRecv(pkt, tag, auth_code, flags, pkt->path, hop_list, static_cast<uint8_t>(list_len));
  return ACTION_RELEASE;
}

DispatcherAction Mesh::onRecvDirectRelay(Packet* pkt) {
  const uint8_t type = pkt->getPayloadType();
  // The hook runs before the seen check, so it can be called more than once for the same ack. It
  // can also end the relay by marking the packet.
  if (type == PKT_ACK && pkt->payload_len >= ACK_CODE_SIZE) {
    // Acks are of interest to whoever hears them, next hop or not.
    onAckRecv(pkt, Utils::readLE32(pkt->payload));
    if (pkt->isMarkedDoNotRetransmit()) return ACTION_RELEASE;
  }
  // The first hash in the path names the next hop.
  if (!self_id.isHashMatch(pkt->path, pkt->getPathHashSize()) || !allowPacketForward(pkt)) {
    return ACTION_RELEASE;
  }
  // Multipart acks branch off before the seen check because they are compared by the ack inside,
  // not by the packet around it.
  if (type == PKT_MULTIPART) return forwardMultipartDirect(pkt);
  if (_tables->wasSeen(pkt)) return ACTION_RELEASE;
  _tables->markSeen(pkt);
  removeSelfFromPath(pkt);
  if (type == PKT_ACK) {
    // Fresh packets carry the ack onward, so the received one is released.
    routeDirectRecvAcks(pkt, 0);
    return ACTION_RELEASE;
  }
  return ACTION_RETRANSMIT_DELAYED(PRI_DIRECT, getDirectRetransmitDelay(pkt));
}

DispatcherAction Mesh::onRecvDatagram(Packet* pkt) {
  // Length is checked first, so a packet too short to handle is not recorded.
  if (pkt->payload_len < MIN_DATAGRAM_PAYLOAD || _tables->wasSeen(pkt)) return ACTION_RELEASE;
  _tables->markSeen(pkt);

  const uint8_t type = pkt->getPayloadType();
  const bool came_by_flood = pkt->isRouteFlood();
  const uint8_t* dest_hash = &pkt->payload[0];
  const uint8_t* src_hash = &pkt->payload[1];
  // A one-byte hash is shared by many nodes, so a match only makes this node a possible addressee;
  // opening the sealed data with a peer's secret settles it.
  if (self_id.isHashMatch(dest_hash)) {
    // The hook reports how many known peers share the sender's hash, and j then selects among them
    // for the following hook calls. Candidates are tried until one secret opens the data.
    int n = searchPeersByHash(src_hash);
    uint8_t secret[SHARED_SECRET_SIZE];
    uint8_t data[MAX_PACKET_PAYLOAD];
    for (int j = 0; j < n; j++) {
      getPeerSharedSecret(secret, j);
      int len = Utils::MACThenDecrypt(secret, data, &pkt->payload[2], pkt->payload_len - 2);
      if (len <= 0) continue; // not this candidate's key
      if (type == PKT_PATH) {
        // A malformed path return leaves the loop unmarked, so it can still be relayed like a
        // packet for someone else.
        if (!deliverReturnedPath(pkt, j, src_hash, secret, data, len, came_by_flood)) break;
      } else {
        onPeerDataRecv(pkt, type, j, secret, data, static_cast<size_t>(len));
      }
      pkt->markDoNotRetransmit(); // consumed here: no relaying
      break;
    }
  }
  // Reached for consumed packets too; the mark set above makes this release them.
  return routeRecvPacket(pkt);
}

// The opened data holds a path length byte, the path, an extra type and the extra bytes. For three
// one-byte hashes the type is at index 4 and the extra starts at 5, so fewer than 5 bytes are
// refused. The result says whether the data was well formed, not whether the hook accepted it.
bool Mesh::deliverReturnedPath(Packet* pkt, int sender_idx, const uint8_t* src_hash, const uint8_t* secret,
                               uint8_t* data, int len, bool came_by_flood) {
  uint8_t path_len = data[0];
  if (!Packet::isValidPathLen(path_len)) return false;
  int path_bytes = Packet::byteLenOf(path_len);
  int extra_offset = 1 + path_bytes + 1;
  // The length byte, the path and the extra type must all have been received.
  if (extra_offset > len) return false;
  uint8_t* path = &data[1];
  uint8_t extra_type = data[1 + path_bytes] & 0x0F;
  uint8_t extra_len = static_cast<uint8_t>(len - extra_offset);

  if (onPeerPathRecv(pkt, sender_idx, secret, path, path_len, extra_type, &data[extra_offset], extra_len) &&
      came_by_flood) {
    // Tell the sender how to reach us: the path its flood took, sent back along the path it gave.
    Packet* reply =
        createPathReturn(src_hash, secret, pkt->path, static_cast<uint8_t>(pkt->path_len), 0, nullptr, 0);
    // This reply travels direct, so the peer finds came_by_flood false and does not answer in
    // turn; the exchange ends here. With no free packet the reply is skipped.
    if (reply) sendDirect(reply, path, path_len, PATH_RETURN_DELAY_MS);
  }
  return true;
}

DispatcherAction Mesh::onRecvAnonDatagram(Packet* pkt) {
  if (pkt->payload_len < MIN_ANON_PAYLOAD || _tables->wasSeen(pkt)) return ACTION_RELEASE;
  _tables->markSeen(pkt);

  if (self_id.isHashMatch(&pkt->payload[0])) {
    // The sender's whole public key travels unsealed in the payload, so the secret can be computed
    // without knowing the peer beforehand.
    Identity sender(&pkt->payload[1]);
    uint8_t secret[SHARED_SECRET_SIZE];
    self_id.calcSharedSecret(secret, sender);
    uint8_t data[MAX_PACKET_PAYLOAD];
    int len = Utils::MACThenDecrypt(secret, data, &pkt->payload[1 + PUB_KEY_SIZE],
                                    pkt->payload_len - 1 - PUB_KEY_SIZE);
    // On failure the packet stays unmarked and is routed on, since another node may share the
    // destination hash.
    if (len > 0) {
      onAnonDataRecv(pkt, secret, sender, data, static_cast<size_t>(len));
      pkt->markDoNotRetransmit();
    }
  }
  return routeRecvPacket(pkt);
}

DispatcherAction Mesh::onRecvGroupDatagram(Packet* pkt) {
  if (pkt->payload_len < MIN_GROUP_PAYLOAD || _tables->wasSeen(pkt)) return ACTION_RELEASE;
  _tables->markSeen(pkt);

  GroupChannel channels[MAX_CHANNEL_MATCHES];
  int n = searchChannelsByHash(&pkt->payload[0], channels, MAX_CHANNEL_MATCHES);
  // Keeps the loop inside the array even when the hook reports more matches than it was given room
  // for.
  if (n > MAX_CHANNEL_MATCHES) n = MAX_CHANNEL_MATCHES;
  uint8_t data[MAX_PACKET_PAYLOAD];
  for (int j = 0; j < n; j++) {
    int len = Utils::MACThenDecrypt(channels[j].secret, data, &pkt->payload[1], pkt->payload_len - 1);
    if (len > 0) {
      onGroupDataRecv(pkt, pkt->getPayloadType(), channels[j], data, static_cast<size_t>(len));
      break; // channel traffic keeps flooding: not marked
    }
  }
  return routeRecvPacket(pkt);
}

DispatcherAction Mesh::onRecvAdvert(Packet* pkt) {
  if (pkt->payload_len < ADVERT_HEADER_SIZE) return ACTION_RELEASE;
  if (self_id.matches(pkt->payload)) return ACTION_RELEASE; // our own, heard back
  if (_tables->wasSeen(pkt)) return ACTION_RELEASE;
  // Recorded before the signature is checked, so further copies of an advert that fails are
  // dropped without another costly verification.
  _tables->markSeen(pkt);

  Identity id(&pkt->payload[0]);
  uint32_t timestamp = Utils::readLE32(&pkt->payload[PUB_KEY_SIZE]);
  const uint8_t* signature = &pkt->payload[PUB_KEY_SIZE + 4];
  const uint8_t* app_data = &pkt->payload[ADVERT_HEADER_SIZE];
  size_t app_data_len = pkt->payload_len - ADVERT_HEADER_SIZE;
  // Bytes beyond 32 are neither covered by the check below nor passed to the handler.
  if (app_data_len > MAX_APP_DATA) app_data_len = MAX_APP_DATA;

  // The signature covers key, timestamp and app data, but it sits between them in the payload. The
  // parts are joined here in the signed order: 10 bytes of app data give a 46-byte message.
  uint8_t message[PUB_KEY_SIZE + 4 + MAX_APP_DATA];
  memcpy(message, pkt->payload, PUB_KEY_SIZE + 4);
  memcpy(&message[PUB_KEY_SIZE + 4], app_data, app_data_len);
  if (!id.verify(signature, message, static_cast<int>(PUB_KEY_SIZE + 4 + app_data_len)))
    return ACTION_RELEASE;

  onAdvertRecv(pkt, id, timestamp, app_data, app_data_len);
  return routeRecvPacket(pkt);
}

DispatcherAction Mesh::onRecvAck(Packet* pkt) {
  // Unlike the relay handler, this one tests for duplicates first, so a repeated ack does not
  // reach the hook from here.
  if (pkt->payload_len < ACK_CODE_SIZE || _tables->wasSeen(pkt)) return ACTION_RELEASE;
  _tables->markSeen(pkt);
  onAckRecv(pkt, Utils::readLE32(pkt->payload));
  return routeRecvPacket(pkt);
}

// The first byte differs between the parts of one ack; without it they share the same payload,
// which lets the seen table treat them as one. The copied header still says multipart. The payload
// must not be empty, or the length would wrap to 65535; both callers require at least 5 bytes.
void Mesh::extractMultipartAck(const Packet* pkt, Packet* dest) {
  dest->header = pkt->header;
  dest->transport_codes[0] = pkt->transport_codes[0];
  dest->transport_codes[1] = pkt->transport_codes[1];
  dest->path_len = Packet::copyPath(dest->path, pkt->path, static_cast<uint8_t>(pkt->path_len));
  dest->payload_len = static_cast<uint16_t>(pkt->payload_len - 1);
  memcpy(dest->payload, &pkt->payload[1], dest->payload_len);
  dest->_snr = pkt->_snr;
}

void Mesh::onRecvMultipartAck(Packet* pkt) {
  if (pkt->payload_len <= ACK_CODE_SIZE || (pkt->payload[0] & 0x0F) != PKT_ACK) return;
  // This copy lives on the stack, not in the pool: it must not be released, and a hook must not
  // keep the pointer.
  Packet ack;
  extractMultipartAck(pkt, &ack);
  if (_tables->wasSeen(&ack)) return;
  _tables->markSeen(&ack);
  onAckRecv(&ack, Utils::readLE32(ack.payload));
}

DispatcherAction Mesh::forwardMultipartDirect(Packet* pkt) {
  if (pkt->payload_len <= ACK_CODE_SIZE) return ACTION_RELEASE;
  // The high four bits count the transmissions still to follow, the low four give the type of the
  // content.
  uint8_t remaining = pkt->payload[0] >> 4;
  if ((pkt->payload[0] & 0x0F) != PKT_ACK) return ACTION_RELEASE;
  Packet ack;
  extractMultipartAck(pkt, &ack);
  // The first part heard triggers the whole onward series; later parts of the same ack are
  // released.
  if (!_tables->wasSeen(&ack)) {
    _tables->markSeen(&ack);
    removeSelfFromPath(&ack);
    // Waits until the previous sender should be done: with 2 transmissions remaining, the series
    // starts from a delay of 900 ms.
    routeDirectRecvAcks(&ack, (remaining + 1) * ACK_RESEND_SPACING_MS);
  }
  return ACTION_RELEASE; // the parts go on as new packets
}

// ---- relaying -------------------------------------------------------------------------------------

DispatcherAction Mesh::routeRecvPacket(Packet* packet) {
  if (!packet->isRouteFlood() || packet->isMarkedDoNotRetransmit()) return ACTION_RELEASE;
  int n = packet->getPathHashCount();
  int s = packet->getPathHashSize();
  // One more hash must fit both the count field and the path buffer; a flood that has filled its
  // path stops here.
  if (n + 1 > PATH_COUNT_MASK || (n + 1) * s > MAX_PATH_SIZE) return ACTION_RELEASE;
  if (!allowPacketForward(packet)) return ACTION_RELEASE;

  // The hash is written behind the existing ones before the count grows. With 2-byte hashes and
  // five hops made, it fills bytes 10 and 11, and the new count of 6 also becomes the priority.
  // The size was chosen by the originator and is kept.
  self_id.copyHashTo(&packet->path[n * s], static_cast<uint8_t>(s));
  packet->setPathHashCount(static_cast<uint8_t>(n + 1));
  // Packets that have made fewer hops go first.
  return ACTION_RETRANSMIT_DELAYED(n + 1, getRetransmitDelay(packet));
}

void Mesh::removeSelfFromPath(Packet* packet) {
  int n = packet->getPathHashCount();
  if (n == 0) return;
  int s = packet->getPathHashSize();
  // Source and target overlap, hence memmove. Of three 2-byte hashes, bytes 2 to 5 move to the
  // front and the count drops to 2.
  memmove(packet->path, &packet->path[s], (n - 1) * s);
  packet->setPathHashCount(static_cast<uint8_t>(n - 1));
}

// Only copies are queued; the caller keeps the packet passed in. Starting from 0 with two extras
// and a hook delay of 100 ms, the parts are due at 400 and 800 ms, and the plain ack is queued
// after them, also for 800.
void Mesh::routeDirectRecvAcks(Packet* packet, uint32_t delay_millis) {
  if (packet->isMarkedDoNotRetransmit()) return;
  uint8_t path_len = static_cast<uint8_t>(packet->path_len);
  // The plain ack is the one every receiver understands: it is taken first, so that the extra parts
  // never leave the pool without one for it. It still goes out last.
  Packet* ack = createAck(packet->payload, static_cast<uint8_t>(packet->payload_len));
  uint8_t extra = getExtraAckTransmitCount();
  if (extra > MAX_MULTI_ACK_REMAINING) extra = MAX_MULTI_ACK_REMAINING; // what the count field holds
  for (; extra > 0; extra--) {
    delay_millis += getDirectRetransmitDelay(packet) + ACK_RESEND_SPACING_MS;
    Packet* part = createMultiAck(packet->payload, static_cast<uint8_t>(packet->payload_len), extra);
    // When the pool is empty this part is skipped, but its share of the delay stays.
    if (part) {
      part->path_len = Packet::copyPath(part->path, packet->path, path_len);
      setRoute(part, ROUTE_DIRECT);
      sendPacket(part, PRI_DIRECT, delay_millis);
    }
  }
  if (ack) {
    ack->path_len = Packet::copyPath(ack->path, packet->path, path_len);
    setRoute(ack, ROUTE_DIRECT);
    sendPacket(ack, PRI_DIRECT, delay_millis);
  }
}

// ---- builders -------------------------------------------------------------------------------------

void Mesh::setRoute(Packet* pkt, uint8_t route_type) {
  pkt->header = static_cast<uint8_t>((pkt->header & ~PH_ROUTE_MASK) | route_type);
}

// The route bits stay zero until a send method sets them. The caller owns the result and must send
// or release it; null means the pool is empty.
Packet* Mesh::obtainTyped(uint8_t type) {
  Packet* pkt = obtainNewPacket();
  if (pkt) pkt->header = static_cast<uint8_t>((type << PH_TYPE_SHIFT) | (PAYLOAD_VER_1 << PH_VER_SHIFT));
  return pkt;
}

Packet* Mesh::createAdvert(const LocalIdentity& id, const uint8_t* app_data, size_t app_data_len) {
  // Checked before a packet is taken, so a refusal costs nothing from the pool. It also rules out
  // the one failure writeAdvert has, whose result is therefore ignored.
  if (app_data_len > MAX_APP_DATA) return nullptr;
  Packet* pkt = obtainTyped(PKT_ADVERT);
  if (!pkt) return nullptr;
  writeAdvert(pkt, id, app_data, app_data_len);
  return pkt;
}

bool Mesh::writeAdvert(Packet* pkt, const LocalIdentity& id, const uint8_t* app_data, size_t app_data_len) {
  if (app_data_len > MAX_APP_DATA) return false;
  memcpy(pkt->payload, id.pub_key, PUB_KEY_SIZE);
  // The time is part of the signed message, so an advert with a newer time needs a new signature.
  Utils::writeLE32(&pkt->payload[PUB_KEY_SIZE], _rtc->getCurrentTime());
  if (app_data_len > 0) memcpy(&pkt->payload[ADVERT_HEADER_SIZE], app_data, app_data_len);

  uint8_t message[PUB_KEY_SIZE + 4 + MAX_APP_DATA];
  memcpy(message, pkt->payload, PUB_KEY_SIZE + 4);
  if (app_data_len > 0) memcpy(&message[PUB_KEY_SIZE + 4], app_data, app_data_len);
  id.sign(&pkt->payload[PUB_KEY_SIZE + 4], message, static_cast<int>(PUB_KEY_SIZE + 4 + app_data_len));
  pkt->payload_len = static_cast<uint16_t>(ADVERT_HEADER_SIZE + app_data_len);
  return true;
}

Packet* Mesh::createDatagram(uint8_t type, const Identity& dest, const uint8_t* secret, const uint8_t* data,
                             size_t data_len) {
  if (type != PKT_REQUEST && type != PKT_RESPONSE && type != PKT_TEXT) return nullptr;
  // encryptThenMAC is not told the size of its target, so the room has to be checked beforehand.
  if (data_len + 17 > MAX_PACKET_PAYLOAD) return nullptr;
  Packet* pkt = obtainTyped(type);
  if (!pkt) return nullptr;
  dest.copyHashTo(&pkt->payload[0]);
  self_id.copyHashTo(&pkt->payload[1]);
  int len = Utils::encryptThenMAC(secret, &pkt->payload[2], data, static_cast<int>(data_len));
  pkt->payload_len = static_cast<uint16_t>(2 + len);
  return pkt;
}

// The sender may be an identity other than this node's own. The secret must belong to that sender
// and dest, because the receiver derives it from the public key written here.
Packet* Mesh::createAnonDatagram(uint8_t type, const LocalIdentity& sender, const Identity& dest,
                                 const uint8_t* secret, const uint8_t* data, size_t data_len) {
  if (type != PKT_ANON_REQUEST || data_len + 48 > MAX_PACKET_PAYLOAD) return nullptr;
  Packet* pkt = obtainTyped(type);
  if (!pkt) return nullptr;
  dest.copyHashTo(&pkt->payload[0]);
  memcpy(&pkt->payload[1], sender.pub_key, PUB_KEY_SIZE);
  int len = Utils::encryptThenMAC(secret, &pkt->payload[1 + PUB_KEY_SIZE], data, static_cast<int>(data_len));
  pkt->payload_len = static_cast<uint16_t>(1 + PUB_KEY_SIZE + len);
  return pkt;
}

Packet* Mesh::createGroupDatagram(uint8_t type, const GroupChannel& channel, const uint8_t* data,
                                  size_t data_len) {
  if (type != PKT_GROUP_TEXT && type != PKT_GROUP_DATA) return nullptr;
  if (data_len + 16 > MAX_PACKET_PAYLOAD) return nullptr;
  Packet* pkt = obtainTyped(type);
  if (!pkt) return nullptr;
  pkt->payload[0] = channel.hash[0];
  int len = Utils::encryptThenMAC(channel.secret, &pkt->payload[1], data, static_cast<int>(data_len));
  pkt->payload_len = static_cast<uint16_t>(1 + len);
  return pkt;
}

Packet* Mesh::createPathReturn(const Identity& dest, const uint8_t* secret, const uint8_t* path,
                               uint8_t path_len, uint8_t extra_type, const uint8_t* extra, size_t extra_len) {
  uint8_t dest_hash[PATH_HASH_SIZE];
  dest.copyHashTo(dest_hash);
  return createPathReturn(dest_hash, secret, path, path_len, extra_type, extra, extra_len);
}

Packet* Mesh::createPathReturn(const uint8_t* dest_hash, const uint8_t* secret, const uint8_t* path,
                               uint8_t path_len, uint8_t extra_type, const uint8_t* extra, size_t extra_len) {
  if (!Packet::isValidPathLen(path_len)) return nullptr;
  size_t path_bytes = Packet::byteLenOf(path_len);
  // A 10-byte path, for example, leaves room for 151 extra bytes.
  if (path_bytes + extra_len + 5 > 166) return nullptr;
  Packet* pkt = obtainTyped(PKT_PATH);
  if (!pkt) return nullptr;
  pkt->payload[0] = dest_hash[0];
  self_id.copyHashTo(&pkt->payload[1]);

  uint8_t plain[MAX_PACKET_PAYLOAD];
  size_t i = 0;
  plain[i++] = path_len;
  if (path_bytes > 0) memcpy(&plain[i], path, path_bytes);
  i += path_bytes;
  if (extra_len > 0) {
    plain[i++] = extra_type;
    memcpy(&plain[i], extra, extra_len);
    i += extra_len;
  } else {
    // Without extra data the caller's extra_type is ignored.
    plain[i++] = NO_EXTRA_TYPE;
    _rng->random(&plain[i], 4); // makes each sealed path return unique
    i += 4;
  }
  int len = Utils::encryptThenMAC(secret, &pkt->payload[2], plain, static_cast<int>(i));
  pkt->payload_len = static_cast<uint16_t>(2 + len);
  return pkt;
}

Packet* Mesh::createAck(uint32_t ack_crc) {
  uint8_t ack[ACK_CODE_SIZE];
  // Little-endian, matching the readLE32 calls of the ack handlers.
  Utils::writeLE32(ack, ack_crc);
  return createAck(ack, ACK_CODE_SIZE);
}

Packet* Mesh::createAck(const uint8_t* ack, uint8_t len) {
  if (len > MAX_PACKET_PAYLOAD) return nullptr;
  Packet* pkt = obtainTyped(PKT_ACK);
  if (!pkt) return nullptr;
  memcpy(pkt->payload, ack, len);
  pkt->payload_len = len;
  return pkt;
}

Packet* Mesh::createMultiAck(uint32_t ack_crc, uint8_t remaining) {
  uint8_t ack[ACK_CODE_SIZE];
  Utils::writeLE32(ack, ack_crc);
  return createMultiAck(ack, ACK_CODE_SIZE, remaining);
}

// The count shares a byte with the type and has four bits, so values above 15 lose their upper
// part.
Packet* Mesh::createMultiAck(const uint8_t* ack, uint8_t len, uint8_t remaining) {
  if (len + 1 > MAX_PACKET_PAYLOAD) return nullptr;
  Packet* pkt = obtainTyped(PKT_MULTIPART);
  if (!pkt) return nullptr;
  pkt->payload[0] = static_cast<uint8_t>(((remaining & 0x0F) << 4) | PKT_ACK);
  memcpy(&pkt->payload[1], ack, len);
  pkt->payload_len = static_cast<uint16_t>(len + 1);
  return pkt;
}

Packet* Mesh::createRawData(const uint8_t* data, size_t len) {
  if (len > MAX_PACKET_PAYLOAD) return nullptr;
  Packet* pkt = obtainTyped(PKT_RAW);
  if (!pkt) return nullptr;
  if (len > 0) memcpy(pkt->payload, data, len);
  pkt->payload_len = static_cast<uint16_t>(len);
  return pkt;
}

// For onRecvPacket to deliver it, the first byte needs its top bit set and the packet must arrive
// direct with no hops left, as sendZeroHop sends it.
Packet* Mesh::createControlData(const uint8_t* data, size_t len) {
  if (len > MAX_PACKET_PAYLOAD) return nullptr;
  Packet* pkt = obtainTyped(PKT_CONTROL);
  if (!pkt) return nullptr;
  if (len > 0) memcpy(pkt->payload, data, len);
  pkt->payload_len = static_cast<uint16_t>(len);
  return pkt;
}

// The hop list is still missing: sendDirect appends it to the payload. The hash size chosen in
// flags must match the hashes in that list.
Packet* Mesh::createTrace(uint32_t tag, uint32_t auth_code, uint8_t flags) {
  Packet* pkt = obtainTyped(PKT_TRACE);
  if (!pkt) return nullptr;
  Utils::writeLE32(&pkt->payload[0], tag);
  Utils::writeLE32(&pkt->payload[4], auth_code);
  pkt->payload[8] = flags;
  pkt->payload_len = TRACE_HEADER_SIZE;
  return pkt;
}

// ---- sending --------------------------------------------------------------------------------------

void Mesh::sendFlood(Packet* packet, uint32_t delay_millis, uint8_t path_hash_size) {
  sendFlood(packet, nullptr, delay_millis, path_hash_size);
}

void Mesh::sendFlood(Packet* packet, uint16_t* transport_codes, uint32_t delay_millis,
                     uint8_t path_hash_size) {
  // A trace cannot flood, since its path collects SNR bytes where a flood collects hashes. The
  // packet is gone after a refusal as well, so callers must not touch it again.
  if (packet->getPayloadType() == PKT_TRACE || path_hash_size == 0 || path_hash_size > 3) {
    releasePacket(packet); // refused: back to the pool
    return;
  }
  if (transport_codes) {
    setRoute(packet, ROUTE_SCOPED_FLOOD);
    packet->transport_codes[0] = transport_codes[0];
    packet->transport_codes[1] = transport_codes[1];
  } else {
    setRoute(packet, ROUTE_FLOOD);
  }
  // Relays read the hash size from this empty path, so it fixes how many bytes every hop adds.
  packet->setPathHashSizeAndCount(path_hash_size, 0);
  // Our own flood comes back from neighbours, and this entry makes it count as a duplicate. It
  // must happen before sendPacket, which may release the packet.
  _tables->markSeen(packet);

  uint8_t type = packet->getPayloadType();
  uint8_t priority = type == PKT_PATH ? PRI_FLOOD_PATH : type == PKT_ADVERT ? PRI_FLOOD_ADVERT : PRI_FLOOD;
  sendPacket(packet, priority, delay_millis);
}

// For a trace path_len is a plain byte count; for the rest it is the encoded path length byte. A
// trace with three 2-byte hashes passes 6 and ends up with a 15-byte payload.
void Mesh::sendDirect(Packet* packet, const uint8_t* path, uint8_t path_len, uint32_t delay_millis) {
  setRoute(packet, ROUTE_DIRECT);
  uint8_t priority;
  if (packet->getPayloadType() == PKT_TRACE) {
    // The hop list goes into the payload; the path collects one SNR byte per hop.
    if (packet->payload_len + path_len > MAX_PACKET_PAYLOAD) {
      releasePacket(packet);
      return;
    }
    if (path_len > 0) memcpy(&packet->payload[packet->payload_len], path, path_len);
    packet->payload_len = static_cast<uint16_t>(packet->payload_len + path_len);
    packet->path_len = 0;
    priority = PRI_TRACE;
  } else {
    packet->path_len = path_len > 0 ? Packet::copyPath(packet->path, path, path_len) : 0;
    priority = packet->getPayloadType() == PKT_PATH ? PRI_DIRECT_PATH : PRI_DIRECT;
  }
  // Marked after the hop list has been added, so the entry describes the payload that is really
  // sent.
  _tables->markSeen(packet);
  sendPacket(packet, priority, delay_millis);
}

void Mesh::sendZeroHop(Packet* packet, uint32_t delay_millis) {
  sendZeroHop(packet, nullptr, delay_millis);
}

void Mesh::sendZeroHop(Packet* packet, uint16_t* transport_codes, uint32_t delay_millis) {
  if (transport_codes) {
    setRoute(packet, ROUTE_SCOPED_DIRECT);
    packet->transport_codes[0] = transport_codes[0];
    packet->transport_codes[1] = transport_codes[1];
  } else {
    setRoute(packet, ROUTE_DIRECT);
  }
  // With an empty path, receivers treat the packet as possibly theirs, and none relays it because
  // it is not a flood.
  packet->path_len = 0;
  _tables->markSeen(packet);
  sendPacket(packet, PRI_DIRECT, delay_millis);
}

} // namespace mesh
