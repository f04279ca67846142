// The room's opt-in settings: kept posts (posts.persist, posts.maxage: RoomPosts) and each client's
// share of the ring (posts.rate); the settings themselves live in "/room_prefs.json".

#include <Utils.h>
#include <helpers/RoomProtocol.h>

#include <cstdio>
#include <cstring>

#include "MyMesh.h"

namespace {

constexpr uint32_t RATE_WINDOW_SECS = 600;     // posts.rate counts posts per this many seconds
constexpr uint32_t REFUSAL_DELAY_MILLIS = 600; // after the post's ack, so that it arrives second

} // namespace

void MyMesh::saveRoomPrefs() {
  if (!_cli.saveRoomPrefs(_fs))
    _events.log(EventLog::EVENTS, "save failed: the room settings (%s)", CommonCLI::ROOM_PREFS_FILE);
}

void MyMesh::applyRoomPostSettings() {
  _posts.applySettings();
}

bool MyMesh::admitPost(ClientInfo& client) {
  if (_prefs.posts_rate == 0) return true;
  RoomClientState& room = client.extra.room;
  uint32_t now = getRTCClock()->getCurrentTime();
  if (room.rate_count == 0 || now < room.rate_window_start ||
      now - room.rate_window_start >= RATE_WINDOW_SECS) {
    room.rate_window_start = now;
    room.rate_count = 0;
  }
  if (room.rate_count < _prefs.posts_rate) {
    room.rate_count++;
    return true;
  }
  char who[EventLog::KEY_PREFIX_SIZE];
  EventLog::keyPrefix(who, client.id.pub_key);
  _events.log(EventLog::EVENTS, "post refused from %s: %u posts in 10 minutes already (posts.rate)", who,
              unsigned(room.rate_count));
  return false;
}

void MyMesh::sendRefusal(mesh::Packet* packet, const ClientInfo& client, const char* text) {
  uint32_t now = getRTCClock()->getCurrentTimeUnique();
  mesh::Utils::writeLE32(_reply_data, now);
  _reply_data[4] = room::textFlags(room::TEXT_KIND_PLAIN, 0);
  size_t text_len = strnlen(text, REPLY_BUFFER_SIZE - 1);
  memcpy(_reply_data + 5, text, text_len);
  mesh::Packet* pkt = createDatagram(PKT_TEXT, client.id, client.shared_secret, _reply_data, 5 + text_len);
  if (pkt) sendToClient(pkt, targetOf(client), packet, REFUSAL_DELAY_MILLIS);
}
