/*
 * Joins the node table and the listener to the mesh routing layer. For sending, a message is built
 * in the shared _buf, sealed with the node's secret, and sent along its route or by flood. For
 * receiving, searchPeersByHash notes the table positions that fit a sender hash, and the later
 * callbacks name a sender by its index into that list, which candidate turns back into an entry.
 * Received data, paths and adverts update the entry before the listener hears of them, so that it
 * sees the new state.
 */
#include "RoomClientNode.h"

#include "EventOut.h"

#include <Utils.h>
#include <helpers/AdvertDataHelpers.h>

#include <cstring>

namespace roomclient {

RoomClientNode::RoomClientNode(mesh::Radio& radio, mesh::MillisecondClock& ms, mesh::RNG& rng,
                               mesh::RTCClock& rtc, const mesh::LocalIdentity& identity)
    : mesh::Mesh(radio, ms, rng, rtc, pool, tables), _nodes(self_id) {
  // The table was given a reference to self_id, so it sees this value too. It must be set before
  // the first put, which computes a shared secret from it.
  self_id = identity;
}

void RoomClientNode::setRegions(const std::vector<std::string>& names) {
  _regions.clear();
  uint16_t id = 1;
  for (const std::string& n : names) {
    // "north" and "#north" name the same region, as both are hashed with the leading sign.
    std::string hashed = n[0] == '#' ? n : "#" + n;
    TransportKey key;
    _keys.getAutoKeyFor(id++, hashed.c_str(), key);
    _regions.push_back(key);
  }
}

bool RoomClientNode::idle() const {
  // A packet on the air is held in outbound rather than counted in the queue, so both are checked.
  return outbound == nullptr && pool.getOutboundTotal() == 0;
}

Arrival RoomClientNode::arrivalOf(const mesh::Packet* pkt) {
  Arrival a;
  a.flood = pkt->isRouteFlood();
  a.hops = a.flood ? pkt->getPathHashCount() : 0;
  a.snr = pkt->getSNR();
  return a;
}

KnownNode* RoomClientNode::candidate(int sender_idx) {
  // An index counts within the matches of the latest searchPeersByHash, not within the table, and
  // the next search replaces them.
  if (sender_idx < 0 || sender_idx >= _num_matches) return nullptr;
  int i = _matches[sender_idx];
  return i < _nodes.count() ? &_nodes.at(i) : nullptr;
}

void RoomClientNode::sendFloodInRegion(mesh::Packet* pkt, uint32_t delay_ms) {
  if (_regions.empty()) {
    sendFlood(pkt, delay_ms, 1);
    return;
  }
  // The code is calculated from the packet, so its contents must be final by now. The first region
  // alone scopes what we send, while filterRecvFloodPacket accepts all of them.
  uint16_t codes[2] = {_regions[0].calcTransportCode(pkt), 0};
  sendFlood(pkt, codes, delay_ms, 1);
}

void RoomClientNode::send(KnownNode& node, mesh::Packet* pkt) {
  if (node.hasRoute()) {
    sendDirect(pkt, node.out_path, node.out_path_len, 0);
  } else {
    sendFloodInRegion(pkt, 0);
  }
}

bool RoomClientNode::sendLogin(KnownNode& node, uint32_t timestamp, uint32_t sync_since,
                               const char* password) {
  size_t len = buildLogin(_buf, timestamp, sync_since, password);
  if (len == 0) return false;
  mesh::Packet* pkt = createAnonDatagram(PKT_ANON_REQUEST, self_id, node.id, node.secret, _buf, len);
  if (!pkt) return false;
  send(node, pkt);
  return true;
}

bool RoomClientNode::sendText(KnownNode& node, uint32_t timestamp, uint8_t kind, uint8_t attempt,
                              const char* text, uint32_t& ack_code) {
  size_t len = buildText(_buf, timestamp, kind, attempt, text);
  if (len == 0) return false;
  // Calculated from the plain message and our public key, for the caller to compare with the codes
  // that onAck reports. It is already written when no packet is free, so it counts only if the
  // result is true.
  ack_code = textAckCode(_buf, len, self_id.pub_key);
  mesh::Packet* pkt = createDatagram(PKT_TEXT, node.id, node.secret, _buf, len);
  if (!pkt) return false;
  send(node, pkt);
  return true;
}

bool RoomClientNode::sendRequest(KnownNode& node, uint32_t timestamp, uint8_t code, const uint8_t* body,
                                 size_t body_len) {
  size_t len = buildRequest(_buf, timestamp, code, body, body_len);
  if (len == 0) return false;
  mesh::Packet* pkt = createDatagram(PKT_REQUEST, node.id, node.secret, _buf, len);
  if (!pkt) return false;
  send(node, pkt);
  return true;
}

bool RoomClientNode::sendSync(KnownNode& node, uint32_t timestamp, uint32_t sync_since, uint32_t& ack_code) {
  if (!node.hasRoute()) return false;
  uint8_t since[4];
  mesh::Utils::writeLE32(since, sync_since);
  size_t len = buildRequest(_buf, timestamp, REQUEST_SYNC, since, sizeof(since));
  // Reads the request from _buf, so it has to follow buildRequest and come before _buf is used
  // again.
  ack_code = syncAckCode(_buf, self_id.pub_key);
  mesh::Packet* pkt = createDatagram(PKT_REQUEST, node.id, node.secret, _buf, len);
  if (!pkt) return false;
  sendDirect(pkt, node.out_path, node.out_path_len, 0);
  return true;
}

bool RoomClientNode::sendSelfAdvert(const char* name, bool flood) {
  uint8_t app[MAX_ADVERT_DATA_SIZE];
  uint8_t len = AdvertDataBuilder(ADV_TYPE_CHAT, name).encodeTo(app);
  mesh::Packet* pkt = createAdvert(self_id, app, len);
  if (!pkt) return false;
  if (flood) {
    sendFloodInRegion(pkt, 0);
  } else {
    sendZeroHop(pkt, 0);
  }
  return true;
}

bool RoomClientNode::filterRecvFloodPacket(mesh::Packet* packet) {
  // Floods without a region pass. When no region is set, the loop below finds no match and each
  // scoped flood is filtered out.
  if (packet->getRouteType() != ROUTE_SCOPED_FLOOD) return false;
  for (const TransportKey& k : _regions)
    if (k.calcTransportCode(packet) == packet->transport_codes[0]) return false;
  return true; // a region we are not in
}

int RoomClientNode::searchPeersByHash(const uint8_t* hash) {
  // One key byte is compared, so several nodes can match. There is room for the whole table, so no
  // match is cut off.
  _num_matches = _nodes.matchHash(hash[0], _matches, NodeTable::CAPACITY);
  return _num_matches;
}

void RoomClientNode::getPeerSharedSecret(uint8_t* dest_secret, int peer_idx) {
  if (KnownNode* n = candidate(peer_idx)) memcpy(dest_secret, n->secret, SHARED_SECRET_SIZE);
}

void RoomClientNode::onPeerDataRecv(mesh::Packet* packet, uint8_t type, int sender_idx, const uint8_t*,
                                    uint8_t* data, size_t len) {
  KnownNode* node = candidate(sender_idx);
  if (!node) return;
  // Done before the listener check, so that the eviction order stays right without a listener.
  _nodes.touch(*node);
  // Without a listener a pushed post is neither acknowledged nor recorded in newest_post.
  if (!_listener) return;
  Arrival how = arrivalOf(packet);
  if (type == PKT_RESPONSE) {
    _listener->onResponse(*node, data, len, how);
  } else if (type == PKT_TEXT) {
    TextMessage msg;
    if (!parseTextMessage(data, len, msg)) return;
    // The signed kind marks a pushed post, which needs an acknowledgement; other kinds go straight
    // to the listener.
    if (msg.kind == TEXT_KIND_SIGNED) {
      handlePush(*node, packet, data, len, how);
    } else {
      _listener->onText(*node, msg, how);
    }
  }
}

void RoomClientNode::handlePush(KnownNode& node, mesh::Packet* pkt, const uint8_t* data, size_t len,
                                const Arrival& how) {
  TextMessage post;
  if (!parseTextMessage(data, len, post)) return;
  // The code covers the message as it was received, together with our public key.
  uint32_t code = pushAckCode(data, len, self_id.pub_key);
  if (pkt->isRouteFlood()) {
    // The room does not know how to reach us: the ack travels inside a returned path, so that it
    // learns the route with it.
    uint8_t extra[4];
    mesh::Utils::writeLE32(extra, code);
    mesh::Packet* p = createPathReturn(node.id, node.secret, pkt->path, uint8_t(pkt->path_len), PKT_ACK,
                                       extra, sizeof(extra));
    if (p) sendFloodInRegion(p, 0);
  } else if (mesh::Packet* ack = createAck(code)) {
    send(node, ack);
  }
  // Posts count as new by timestamp alone: with newest_post at 1000, a post of 1000 or 990 is a
  // repeat and one of 1001 is new. A repeat has been acknowledged above like a new post, since the
  // earlier acknowledgement may have been lost, and it does not move newest_post back.
  bool repeat = post.timestamp <= node.newest_post;
  if (!repeat) node.newest_post = post.timestamp;
  if (_listener) _listener->onPush(node, post, repeat, how);
}

bool RoomClientNode::onPeerPathRecv(mesh::Packet* packet, int sender_idx, const uint8_t*, uint8_t* path,
                                    uint8_t path_len, uint8_t extra_type, uint8_t* extra, uint8_t extra_len) {
  KnownNode* node = candidate(sender_idx);
  if (!node) return false;
  _nodes.touch(*node);
  // The new route replaces the old one before the listener is called, so a message it sends in
  // answer already goes direct.
  node->out_path_len = mesh::Packet::copyPath(node->out_path, path, path_len);
  if (_listener) {
    if (extra_type == PKT_RESPONSE) {
      _listener->onResponse(*node, extra, extra_len, arrivalOf(packet));
    } else if (extra_type == PKT_ACK && extra_len >= 4) {
      // The first four bytes are the code and the rest is passed on: an extra of 6 bytes leaves 2
      // for the listener.
      _listener->onAck(mesh::Utils::readLE32(extra), extra + 4, extra_len - 4u);
    }
  }
  return true; // when it came by flood, the routing layer sends our way back along it
}

void RoomClientNode::onAdvertRecv(mesh::Packet* packet, const mesh::Identity& id, uint32_t timestamp,
                                  const uint8_t* app_data, size_t app_data_len) {
  AdvertDataParser parser(app_data, uint8_t(app_data_len));
  // Checked before the table is touched, so that a malformed advert cannot evict an entry.
  if (!parser.isValid()) return;
  KnownNode* existing = _nodes.findByKey(id.pub_key);
  // An entry can exist without an advert, for example when it came from the sync point file; its
  // timestamp is then 0 and this advert still counts as the first.
  bool first_time = existing == nullptr || existing->advert_timestamp == 0;
  if (existing && timestamp <= existing->advert_timestamp) return; // an old or repeated advert
  KnownNode* node = existing ? existing : _nodes.put(id);
  // A new node is dropped when all places belong to entries in use or logged in to.
  if (!node) return;
  _nodes.touch(*node);
  node->type = parser.getType();
  node->advert_timestamp = timestamp;
  // Advert names end up in files and on terminals.
  copyPrintable(node->name, sizeof(node->name), parser.getName());
  node->has_position = parser.hasLatLon();
  node->lat = parser.getIntLat();
  node->lon = parser.getIntLon();
  if (_listener) _listener->onAdvert(*node, first_time, arrivalOf(packet));
}

void RoomClientNode::onAckRecv(mesh::Packet* packet, uint32_t ack_crc) {
  if (!_listener) return;
  // Guards the unsigned subtraction: a payload of 4 bytes or fewer has no extra bytes, and one of
  // 6 has 2.
  size_t extra = packet->payload_len > 4 ? packet->payload_len - 4u : 0;
  _listener->onAck(ack_crc, packet->payload + 4, extra);
}

} // namespace roomclient
