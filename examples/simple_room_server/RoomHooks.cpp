// The room's mesh hooks, handed to its parts: logins, client messages and returned paths,
// acknowledgements, posts and the statistics.

#include "MyMesh.h"

// Posts by clients and by the room itself both come through here. Delivery is told after the store
// has accepted the post, so a refused one never reaches it. The second argument is true when the
// author is the room.
bool MyMesh::storePost(const mesh::Identity& author, const char* postData) {
  if (!_posts.store(author, author.matches(self_id), postData)) return false;
  _delivery.postStored();
  return true;
}

bool MyMesh::addPost(ClientInfo* client, const char* postData) {
  return storePost(client->id, postData);
}

bool MyMesh::addSystemPost(const char* postData) {
  // Null is tested first, because postData[0] would read through it. Either case returns false
  // before the store or delivery is touched.
  if (postData == nullptr || postData[0] == 0) return false;
  return storePost(self_id, postData);
}

int MyMesh::getUnsyncedCount(const ClientInfo* client) {
  return _posts.countUnseen(client->id, client->extra.room.sync_since);
}

bool MyMesh::processAck(const uint8_t* data) {
  return _delivery.processAck(data);
}

void MyMesh::onAnonDataRecv(mesh::Packet* packet, const uint8_t* secret, const mesh::Identity& sender,
                            uint8_t* data, size_t len) {
  _login.onRequest(packet, secret, sender, data, len);
}

int MyMesh::searchPeersByHash(const uint8_t* hash) {
  int n = _clients.searchByHash(hash);
  // Messages of a client the room does not know go unanswered; a guest from before a restart sends
  // them until it logs in again, so the operator is told.
  if (n == 0)
    _events.log(EventLog::EVENTS, "message from %02X refused: no client of that hash is logged in",
                unsigned(hash[0]));
  return n;
}

void MyMesh::getPeerSharedSecret(uint8_t* dest_secret, int peer_idx) {
  ClientInfo* client = _clients.candidate(peer_idx);
  // The buffer must have room for SHARED_SECRET_SIZE bytes; it is written only when the index
  // leads to a client.
  if (client) memcpy(dest_secret, client->shared_secret, SHARED_SECRET_SIZE);
}

void MyMesh::onPeerDataRecv(mesh::Packet* packet, uint8_t type, int sender_idx, const uint8_t* secret,
                            uint8_t* data, size_t len) {
  ClientInfo* client = _clients.candidate(sender_idx);
  // An index that leads to no client drops the message here, so onData gets a client that is not
  // null.
  if (client != nullptr) _requests.onData(packet, type, client, secret, data, len);
}

bool MyMesh::onPeerPathRecv(mesh::Packet* /*packet*/, int sender_idx, const uint8_t* /*secret*/,
                            uint8_t* path, uint8_t path_len, uint8_t extra_type, uint8_t* extra,
                            uint8_t extra_len) {
  _requests.onPath(_clients.candidate(sender_idx), path, path_len, extra_type, extra, extra_len);
  return false;
}

void MyMesh::onAckRecv(mesh::Packet* packet, uint32_t ack_crc) {
  // The checksum is handed on as its four bytes in memory order. When delivery claims the
  // acknowledgement, the packet is marked so that this node does not pass it on.
  if (processAck(reinterpret_cast<const uint8_t*>(&ack_crc))) packet->markDoNotRetransmit();
}

void MyMesh::fillStats(room::ServerStats& stats) {
  stats.batt_milli_volts = _board.getBattMilliVolts();
  stats.curr_tx_queue_len = uint16_t(_mgr->getOutboundTotal());
  stats.noise_floor = int16_t(_radio->getNoiseFloor());
  stats.last_rssi = int16_t(_radio->getLastRSSI());
  stats.n_packets_recv = _node_radio.getPacketsRecv();
  stats.n_packets_sent = _node_radio.getPacketsSent();
  // Whole seconds, rounded down: 59,999 ms gives 59.
  stats.total_air_time_secs = uint32_t(getTotalAirTime() / 1000);
  stats.total_up_time_secs = uint32_t(_uptime_millis / 1000);
  stats.n_sent_flood = getNumSentFlood();
  stats.n_sent_direct = getNumSentDirect();
  stats.n_recv_flood = getNumRecvFlood();
  stats.n_recv_direct = getNumRecvDirect();
  stats.err_events = getErrFlags();
  // Quarter decibels keep a fraction in an integer: 7.25 dB is sent as 29.
  stats.last_snr_x4 = int16_t(_radio->getLastSNR() * 4);
  // The cast keeps the low 16 bits, so a count of 65,540 would show as 4.
  stats.n_direct_dups = uint16_t(_seen.getNumDirectDups());
  stats.n_flood_dups = uint16_t(_seen.getNumFloodDups());
  stats.n_posted = _posts.numPosted();
  stats.n_post_push = _delivery.numPushes();
}
