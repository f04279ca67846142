/*
 * Keeps the room's client records and decides who is still served and how much each may post. The
 * records live in the access list, while accepted login timestamps also go to the replay guard, so
 * they can be looked up for keys that are not in the list. load() has to come first, because it
 * sets the file system that later saves use. A changed list reaches its file through saveSoon()
 * and the later calls of loop(). Senders are looked up with searchByHash() and then candidate(),
 * which share one index array.
 */
#include "RoomClients.h"

namespace {

constexpr int SAVE_DELAY_MILLIS = 5000;
constexpr uint32_t RATE_WINDOW_SECS = 600; // posts.rate counts posts per this many seconds

} // namespace

RoomClients::RoomClients(mesh::Mesh& mesh, const NodePrefs& prefs, EventLog& events)
    : _mesh(mesh), _prefs(prefs), _events(events) {
  for (int& idx : _matching_peer_indexes) idx = -1;
}

void RoomClients::load(fs::FS* fs, const mesh::LocalIdentity& self_id) {
  _fs = fs;
  _acl.load(fs, self_id);
  if (fs == nullptr) return;
  if (_guard.load(*fs) == ReplayGuard::Load::DAMAGED) {
    bool aside = fs->rename(ReplayGuard::FILE_NAME, ReplayGuard::ASIDE_NAME);
    _events.log(EventLog::EVENTS, "replay guard file damaged: %d clients read, %s %s", _guard.count(),
                aside ? "set aside as" : "cannot be moved to", ReplayGuard::ASIDE_NAME);
  }
  // Runs after both loads, since each client takes the larger of the list's timestamp and the
  // guard's; what could be read of a damaged guard file counts too.
  for (int i = 0; i < _acl.getNumClients(); i++) {
    ClientInfo& c = *_acl.getClientByIdx(i);
    c.last_timestamp = lastTimestampOf(c.id);
  }
}

uint32_t RoomClients::lastTimestampOf(const mesh::Identity& id) {
  const ClientInfo* c = _acl.getClient(id.pub_key, PUB_KEY_SIZE);
  uint32_t kept = _guard.lastFor(id.pub_key);
  return c != nullptr && c->last_timestamp > kept ? c->last_timestamp : kept;
}

void RoomClients::keepTimestamp(const ClientInfo& client) {
  // The guard's file is written only when note() reports true, so other calls cost no write.
  if (!_guard.note(client.id.pub_key, client.last_timestamp) || _fs == nullptr) return;
  if (!_guard.save(*_fs))
    _events.log(EventLog::EVENTS, "save failed: the replay guard (%s)", ReplayGuard::FILE_NAME);
}

void RoomClients::saveSoon() {
  // Each call restarts the delay, so a burst of changes ends in one save: calls at 0 and 3000 ms
  // lead to a save at 8000 ms.
  _dirty_contacts_expiry = _mesh.futureMillis(SAVE_DELAY_MILLIS);
}

void RoomClients::loop() {
  if (_dirty_contacts_expiry && _mesh.millisHasNowPassed(_dirty_contacts_expiry)) {
    if (!_acl.save(_fs, saveFilter))
      _events.log(EventLog::EVENTS, "save failed: the access list (%s)", ClientACL::FILE_NAME);
    _dirty_contacts_expiry = 0;
  }
}

int RoomClients::searchByHash(const uint8_t* hash) {
  int n = 0;
  for (int i = 0; i < _acl.getNumClients() && n < MAX_CLIENTS; i++) {
    // Several keys can match one hash. Slots from n on keep indexes of an earlier search, so
    // callers must stay below the returned count and search again once the list has changed.
    if (_acl.getClientByIdx(i)->id.isHashMatch(hash)) _matching_peer_indexes[n++] = i;
  }
  return n;
}

ClientInfo* RoomClients::candidate(int index) {
  if (index < 0 || index >= MAX_CLIENTS) return nullptr;
  int i = _matching_peer_indexes[index];
  if (i < 0 || i >= _acl.getNumClients()) return nullptr;
  return _acl.getClientByIdx(i);
}

void RoomClients::clearPushFailures(ClientInfo& client) {
  // Only a client that was suspended is logged; one or two failures are cleared silently.
  if (client.extra.room.push_failures > MAX_PUSH_FAILURES) {
    char who[EventLog::KEY_PREFIX_SIZE];
    EventLog::keyPrefix(who, client.id.pub_key);
    _events.log(EventLog::EVENTS, "client %s served again", who);
  }
  client.extra.room.push_failures = 0;
}

bool RoomClients::admitPost(ClientInfo& client) {
  if (_prefs.posts_rate == 0) return true;
  RoomClientState& room = client.extra.room;
  uint32_t now = _mesh.getRTCClock()->getCurrentTime();
  // The window opens with the first post counted in it and does not slide. With a rate of 3, posts
  // at 0, 100 and 200 s are stored, one at 300 s is refused, and one at 600 s opens a new window.
  // A clock set back before the window's start opens a new one too, as the unsigned subtraction
  // would otherwise wrap.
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
