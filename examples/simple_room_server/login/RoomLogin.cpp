/*
 * Turns an anonymous login request into a client entry and an answer. onRequest() lets a listed
 * client without a password straight through to respond(); others pass admit(), which gets the
 * role from roleFor(), checks the timestamp and only then touches the list. An accepted login
 * resets the client's delivery state, which the push scheduler reads, and respond() starts the
 * push timer.
 */
#include "RoomLogin.h"

#include <cstring>

using namespace room;

void RoomLogin::onRequest(mesh::Packet* packet, const uint8_t* secret, const mesh::Identity& sender,
                          uint8_t* data, size_t len) {
  LoginRequest request;
  if (packet->getPayloadType() != PKT_ANON_REQUEST || !readLogin(data, len, request)) return;

  char who[EventLog::KEY_PREFIX_SIZE];
  EventLog::keyPrefix(who, sender.pub_key);
  // A known client may log in again without a password and keeps its state.
  ClientInfo* client =
      request.password[0] == 0 ? _clients.acl().getClient(sender.pub_key, PUB_KEY_SIZE) : nullptr;
  if (client != nullptr) {
    _events.log(EventLog::EVENTS, "login of %s again as %s (known, no password)", who, client->roleName());
  } else {
    // An unlisted key with an empty password comes here too. It matches an empty guest password,
    // or becomes a reader where those are allowed.
    client = admit(sender, secret, request, who);
    if (client == nullptr) return;
  }
  respond(packet, secret, sender, *client);
}

bool RoomLogin::roleFor(const mesh::Identity& sender, const char* password, const char* who, uint8_t& role) {
  // A key that gave wrong passwords waits before its next one is even compared.
  const unsigned long now_ms = _ms.getMillis();
  uint32_t wait = _backoff.waitLeft(sender.pub_key, now_ms);
  if (wait > 0) {
    _events.log(EventLog::DEBUG, "login of %s ignored: %u ms left of its wait after wrong passwords", who,
                unsigned(wait));
    return false;
  }
  // An empty admin password admits nobody as administrator.
  if (_prefs.password[0] != 0 && strcmp(password, _prefs.password) == 0) {
    // Compared first, so a password shared by both roles gives administrator.
    role = PERM_ACL_ADMIN;
  } else if (strcmp(password, _prefs.guest_password) == 0) {
    role = PERM_ACL_GUEST;
  } else if (_prefs.allow_read_only) {
    role = PERM_ACL_READ_ONLY;
    // Any password lets a reader in, yet one that is neither room password is a wrong guess too.
    if (password[0] != 0) _backoff.failed(sender.pub_key, now_ms);
  } else {
    uint32_t next = _backoff.failed(sender.pub_key, now_ms);
    _events.log(EventLog::EVENTS, "login of %s refused: wrong password%s", who,
                _prefs.password[0] == 0 ? " (no admin password is set)" : "");
    // The first wait, 1 s, is not announced; the second wrong password in a row gives 2000 ms and
    // is logged as 2 s.
    if (next > LoginBackoff::FIRST_WAIT_MS)
      _events.log(EventLog::EVENTS, "logins of %s ignored for %u s after wrong passwords in a row", who,
                  unsigned(next / 1000));
    return false;
  }
  // A reader has not shown a room password, so its failures stay; clearing them would undo the
  // failure just counted above.
  if (role != PERM_ACL_READ_ONLY) _backoff.succeeded(sender.pub_key);
  return true;
}

ClientInfo* RoomLogin::admit(const mesh::Identity& sender, const uint8_t* secret, const LoginRequest& request,
                             const char* who) {
  uint8_t role;
  if (!roleFor(sender, request.password, who, role)) return nullptr;

  // The replay guard comes before any insertion: a refused login changes nothing. It knows the
  // clients of earlier runs and those no longer in the list too.
  ClientInfo* client = _clients.acl().getClient(sender.pub_key, PUB_KEY_SIZE);
  // An equal timestamp is refused as well: after 100, a second 100 fails and 101 passes.
  if (_clients.lastTimestampOf(sender) >= request.timestamp) {
    _events.log(EventLog::EVENTS, "login of %s refused: timestamp not newer than its last (a replay?)", who);
    return nullptr;
  }
  if (client == nullptr) {
    // The role must be known by now, since putClient() is told whether the newcomer is an
    // administrator.
    client = _clients.acl().putClient(sender, 0, role == PERM_ACL_ADMIN);
    if (client == nullptr) { // only administrators could have made room
      _events.log(EventLog::EVENTS, "login of %s refused: every place is held by an administrator", who);
      return nullptr;
    }
  }

  client->last_timestamp = request.timestamp;
  client->extra.room.sync_since = request.sync_since;
  // Forgets a push still in flight: its late acknowledgement would otherwise move the sync point
  // the client has just set.
  client->extra.room.pending_ack = 0;
  _clients.clearPushFailures(*client);
  // The scheduler skips clients whose last_activity is 0, so this makes the client eligible for
  // pushes.
  client->last_activity = _mesh.getRTCClock()->getCurrentTime();
  // Replaces the role bits and keeps the rest; an administrator who logs in with the guest
  // password becomes a guest.
  client->permissions = uint8_t((client->permissions & ~PERM_ACL_ROLE_MASK) | role);
  memcpy(client->shared_secret, secret, SHARED_SECRET_SIZE);
  // Must follow the assignment of last_timestamp above, which is the value it hands to the guard.
  _clients.keepTimestamp(*client);
  _clients.saveSoon();
  _events.log(EventLog::EVENTS, "login of %s as %s, %d posts unseen", who, client->roleName(),
              _posts.countUnseen(client->id, client->extra.room.sync_since));
  return client;
}

void RoomLogin::respond(mesh::Packet* packet, const uint8_t* secret, const mesh::Identity& sender,
                        ClientInfo& client) {
  // A flooded request drops the stored route, so pushes to this client are flooded while no route
  // is known.
  if (packet->isRouteFlood()) client.out_path_len = OUT_PATH_UNKNOWN;

  uint32_t server_time = _mesh.getRTCClock()->getCurrentTimeUnique();
  uint8_t random4[4];
  _mesh.getRNG()->random(random4, sizeof(random4));
  buildLoginResponse(_reply, server_time, client.permissions, random4);

  // Pushes become due 2000 ms from now, which leaves the answer time to go out first.
  _delivery.clientArrived();

  if (packet->isRouteFlood()) {
    // The answer to a flooded request also carries the path that request took. A null packet means
    // the answer is dropped, while the login itself stands.
    mesh::Packet* reply = _mesh.createPathReturn(sender, secret, packet->path, uint8_t(packet->path_len),
                                                 PKT_RESPONSE, _reply, LOGIN_RESPONSE_SIZE);
    if (reply) _router.floodReply(reply, 300, packet->getPathHashSize());
  } else {
    mesh::Packet* reply = _mesh.createDatagram(PKT_RESPONSE, sender, secret, _reply, LOGIN_RESPONSE_SIZE);
    if (reply) _router.sendToClient(reply, ReplyTarget::of(client), packet, 300);
  }
}
