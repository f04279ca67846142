#include "RoomRequests.h"

#include <Utils.h>
#include <helpers/CommonCLI.h>

#include <cmath>
#include <cstdio>
#include <cstring>

using namespace room;
using mesh::Utils;

namespace {

constexpr uint32_t REFUSAL_DELAY_MILLIS = 600; // after the post's ack, so that it arrives second

} // namespace

void RoomRequests::onData(mesh::Packet* packet, uint8_t type, ClientInfo* client, const uint8_t* secret,
                          uint8_t* data, size_t len) {
  if (type == PKT_TEXT && len > 5) {
    onText(packet, client, data, len);
  } else if (type == PKT_REQUEST && len >= 5) {
    onRequest(packet, client, secret, data, len);
  }
}

void RoomRequests::onPath(ClientInfo* client, uint8_t* path, uint8_t path_len, uint8_t extra_type,
                          uint8_t* extra, uint8_t extra_len) {
  if (client && mesh::Packet::isValidPathLen(path_len)) {
    client->out_path_len = mesh::Packet::copyPath(client->out_path, path, path_len);
    client->last_activity = _mesh.getRTCClock()->getCurrentTime();
  }
  if (extra_type == PKT_ACK && extra_len >= 4) _delivery.processAck(extra);
}

void RoomRequests::onText(mesh::Packet* packet, ClientInfo* client, uint8_t* data, size_t len) {
  TextHeader header;
  if (!readTextHeader(data, len, header)) return;
  uint32_t sender_timestamp = header.timestamp;
  uint8_t kind = header.kind;
  if (kind != TEXT_KIND_PLAIN && kind != TEXT_KIND_COMMAND) return;
  if (client->last_timestamp > sender_timestamp) return;
  bool is_retry = client->last_timestamp == sender_timestamp;
  const uint32_t previous_timestamp = client->last_timestamp;

  client->last_timestamp = sender_timestamp;
  uint32_t now = _mesh.getRTCClock()->getCurrentTimeUnique();
  client->last_activity = now;
  _clients.clearPushFailures(*client);
  data[len] = 0; // ends the text
  char* text = reinterpret_cast<char*>(data + TEXT_HEADER_SIZE);

  uint32_t ack = textAckCode(data, len, client->id.pub_key);

  if (kind == TEXT_KIND_PLAIN) {
    if (client->role() == PERM_ACL_READ_ONLY) {
      _clients.keepTimestamp(*client);
      return;
    }
    // A post beyond the client's share is acknowledged all the same, so that the client stops
    // sending it, and the client alone is told that it was not stored.
    bool refused = !is_retry && !_clients.admitPost(*client);
    if (!is_retry && !refused && !_node.addPost(client, text)) {
      // Not stored: no ack, so that the client sends it again, and that send is not taken for a
      // retry of a post already stored; nor does it count towards the client's share.
      client->last_timestamp = previous_timestamp;
      if (_prefs.posts_rate != 0 && client->extra.room.rate_count > 0) client->extra.room.rate_count--;
      return;
    }
    // Kept once the post is stored: a crash between the two may store it twice, never lose it.
    _clients.keepTimestamp(*client);
    sendPostAck(packet, *client, ack);
    if (refused) {
      char why[CommonCLI::REPLY_SIZE];
      snprintf(why, sizeof(why), "post not stored: at most %u posts per 10 minutes",
               unsigned(_prefs.posts_rate));
      sendRefusal(packet, *client, why);
    }
    return;
  }

  // Kept before the command runs: one that restarts the node must not run again after the restart.
  _clients.keepTimestamp(*client);
  if (!client->isAdmin() || is_retry) return;
  // The command may move or remove access-list entries: its reply goes to whoever sent it.
  ReplyTarget target = ReplyTarget::of(*client);
  char reply[CommonCLI::REPLY_SIZE];
  reply[0] = 0;
  _node.handleCommand(sender_timestamp, text, reply);
  if (reply[0] != 0) sendCommandReply(packet, target, sender_timestamp, now, reply);
}

void RoomRequests::sendPostAck(mesh::Packet* packet, const ClientInfo& client, uint32_t ack_crc) {
  if (client.out_path_len == OUT_PATH_UNKNOWN) {
    mesh::Packet* pkt = _mesh.createAck(ack_crc);
    if (pkt) _router.floodReply(pkt, 200, packet->getPathHashSize());
    return;
  }
  uint32_t delay = 200;
  // The plain ack is taken first, so that the extra part never leaves the pool without one for it.
  mesh::Packet* pkt = _mesh.createAck(ack_crc);
  if (_prefs.multi_acks > 0) {
    mesh::Packet* multi = _mesh.createMultiAck(ack_crc, 1);
    if (multi) _mesh.sendDirect(multi, client.out_path, client.out_path_len, delay);
    delay = 500;
  }
  if (pkt) _mesh.sendDirect(pkt, client.out_path, client.out_path_len, delay);
}

void RoomRequests::sendRefusal(mesh::Packet* packet, const ClientInfo& client, const char* text) {
  uint32_t now = _mesh.getRTCClock()->getCurrentTimeUnique();
  size_t len = buildText(_reply_data, now, TEXT_KIND_PLAIN, 0, text);
  mesh::Packet* pkt =
      len ? _mesh.createDatagram(PKT_TEXT, client.id, client.shared_secret, _reply_data, len) : nullptr;
  if (pkt) _router.sendToClient(pkt, ReplyTarget::of(client), packet, REFUSAL_DELAY_MILLIS);
}

void RoomRequests::sendCommandReply(mesh::Packet* packet, const ReplyTarget& target,
                                    uint32_t sender_timestamp, uint32_t now, const char* text) {
  // The reply's timestamp is never the command's own.
  size_t len = buildText(_reply_data, now == sender_timestamp ? now + 1 : now, TEXT_KIND_COMMAND, 0, text);
  mesh::Packet* pkt =
      len ? _mesh.createDatagram(PKT_TEXT, target.id, target.secret, _reply_data, len) : nullptr;
  if (pkt) _router.sendToClient(pkt, target, packet, 300);
}

void RoomRequests::onRequest(mesh::Packet* packet, ClientInfo* client, const uint8_t* secret, uint8_t* data,
                             size_t len) {
  RequestHeader header;
  if (!readRequestHeader(data, len, header)) return;
  uint32_t sender_timestamp = header.timestamp;
  if (client->last_timestamp > sender_timestamp) return;
  client->last_timestamp = sender_timestamp;
  client->last_activity = _mesh.getRTCClock()->getCurrentTime();
  _clients.clearPushFailures(*client);
  _clients.keepTimestamp(*client);

  if (header.code == REQUEST_SYNC && packet->isRouteDirect()) {
    uint32_t sync_since = syncPointOf(data, len);
    // A short request is acknowledged as if its sync point were 0.
    if (len < SYNC_REQUEST_SIZE) memset(data + 5, 0, 4);
    if (sync_since != 0) client->extra.room.sync_since = sync_since;
    client->extra.room.pending_ack = 0;
    if (client->out_path_len == OUT_PATH_UNKNOWN) return;

    uint8_t ack[SYNC_ACK_SIZE];
    buildSyncAck(ack, syncAckCode(data, client->id.pub_key),
                 uint8_t(_posts.countUnseen(client->id, client->extra.room.sync_since)));
    mesh::Packet* pkt = _mesh.createAck(ack, sizeof(ack));
    if (pkt) _mesh.sendDirect(pkt, client->out_path, client->out_path_len, 300);
    return;
  }

  int reply_len = handleRequest(client, sender_timestamp, data, len);
  if (reply_len == 0) return;
  if (packet->isRouteFlood()) {
    mesh::Packet* reply = _mesh.createPathReturn(client->id, secret, packet->path, uint8_t(packet->path_len),
                                                 PKT_RESPONSE, _reply_data, size_t(reply_len));
    if (reply) _router.floodReply(reply, 300, packet->getPathHashSize());
  } else {
    mesh::Packet* reply =
        _mesh.createDatagram(PKT_RESPONSE, client->id, secret, _reply_data, size_t(reply_len));
    if (reply) _router.sendToClient(reply, ReplyTarget::of(*client), packet, 300);
  }
}

int RoomRequests::handleRequest(ClientInfo* client, uint32_t sender_timestamp, const uint8_t* data,
                                size_t len) {
  const uint8_t* payload = data + 4;
  const size_t payload_len = len - 4;
  Utils::writeLE32(_reply_data, sender_timestamp);
  switch (payload[0]) {
  case REQUEST_STATS: {
    ServerStats stats;
    _node.fillStats(stats);
    return 4 + int(stats.writeTo(_reply_data + 4));
  }
  case REQUEST_TELEMETRY:
    return fillTelemetry(client, payload_len > 1 ? payload[1] : 0, _reply_data + 4) + 4;
  case REQUEST_ADMIN_LIST:
    if (!client->isAdmin() || payload_len < 3 || payload[1] != 0 || payload[2] != 0) return 0;
    return fillAdminList(_reply_data, 4);
  case REQUEST_RECEIPTS: {
    ReceiptsRequest request;
    if (!readReceiptsRequest(data, len, request)) return 0;
    return int(_receipts.answer(*client, request, sender_timestamp, _reply_data, MAX_RESPONSE_BODY));
  }
  default:
    return 0;
  }
}

int RoomRequests::fillTelemetry(const ClientInfo* client, uint8_t mask_byte, uint8_t* dest) {
  uint8_t perm_mask = client->role() == PERM_ACL_READ_ONLY ? 0 : uint8_t(~mask_byte);
  _telemetry.reset();
  _telemetry.addVoltage(TELEMETRY_CHANNEL_SELF, float(_board.getBattMilliVolts()) / 1000.0f);
  _sensors.querySensors(perm_mask, _telemetry);
  float temperature = _board.getMCUTemperature();
  if (!std::isnan(temperature)) _telemetry.addTemperature(TELEMETRY_CHANNEL_SELF, temperature);
  memcpy(dest, _telemetry.getBuffer(), _telemetry.getSize());
  return int(_telemetry.getSize());
}

int RoomRequests::fillAdminList(uint8_t* dest, int pos) {
  for (int i = 0; i < _clients.acl().getNumClients(); i++) {
    const ClientInfo* c = _clients.acl().getClientByIdx(i);
    if (!c->isAdmin()) continue;
    if (pos + ADMIN_LIST_ENTRY_SIZE > MAX_RESPONSE_BODY) break;
    pos += int(buildAdminEntry(dest + pos, c->id.pub_key, c->permissions));
  }
  return pos;
}
