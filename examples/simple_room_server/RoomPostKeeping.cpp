// The room's opt-in keeping of posts: the ring kept in "/posts" across restarts (posts.persist),
// posts expiring by age (posts.maxage, see oldestLivePost) and each client's share of the ring
// (posts.rate); the settings themselves live in "/room_prefs.json".

#include <Utils.h>
#include <helpers/AtomicFileWriter.h>
#include <helpers/RoomProtocol.h>

#include <cstdio>
#include <cstring>

#include "MyMesh.h"
#include "PostFile.h"

namespace {

constexpr uint32_t RATE_WINDOW_SECS = 600;     // posts.rate counts posts per this many seconds
constexpr uint32_t REFUSAL_DELAY_MILLIS = 600; // after the post's ack, so that it arrives second

} // namespace

bool MyMesh::saveRoomPrefs() {
  if (_cli.saveRoomPrefs(_fs)) return true;
  logEvent(EventLog::EVENTS, "save failed: the room settings (%s)", CommonCLI::ROOM_PREFS_FILE);
  return false;
}

const char* MyMesh::applyRoomPostSettings() {
  if (_fs == nullptr) return nullptr;
  if (_prefs.posts_persist) return savePosts() ? nullptr : post_file::FILE_NAME;
  if (_fs->exists(post_file::FILE_NAME) && !_fs->remove(post_file::FILE_NAME)) {
    logEvent(EventLog::EVENTS, "cannot remove the posts file (%s)", post_file::FILE_NAME);
    return post_file::FILE_NAME;
  }
  return nullptr;
}

bool MyMesh::savePosts() {
  if (_fs == nullptr) return false;
  if (post_file::save(*_fs, _posts, oldestLivePost())) return true;
  logEvent(EventLog::EVENTS, "save failed: the posts (%s)", post_file::FILE_NAME);
  return false;
}

void MyMesh::loadPosts() {
  if (_fs == nullptr) return;
  AtomicFileWriter::removeLeftover(*_fs, post_file::FILE_NAME);
  if (!_prefs.posts_persist) return;
  post_file::LoadResult r = post_file::load(*_fs, _posts, oldestLivePost());
  // Posts stored from now on come after the kept ones, even within the second they were kept in.
  getRTCClock()->noteUsed(_posts.newestTimestamp());
  if (!r.damaged) {
    if (r.posts > 0) logEvent(EventLog::EVENTS, "posts: %d read from %s", r.posts, post_file::FILE_NAME);
    return;
  }
  // Kept for a look, out of the way of the next save.
  bool aside = _fs->rename(post_file::FILE_NAME, post_file::ASIDE_NAME);
  logEvent(EventLog::EVENTS, "posts file damaged: %d posts read, %s %s", r.posts,
           aside ? "set aside as" : "cannot be moved to", post_file::ASIDE_NAME);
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
  logEvent(EventLog::EVENTS, "post refused from %s: %u posts in 10 minutes already (posts.rate)", who,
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
