// Client login: an anonymous request carrying a timestamp, the client's sync point and a password.

#include <Utils.h>
#include <helpers/RoomProtocol.h>

#include <cstring>

#include "MyMesh.h"

using namespace room;
using mesh::Utils;

void MyMesh::onAnonDataRecv(mesh::Packet* packet, const uint8_t* secret, const mesh::Identity& sender,
                            uint8_t* data, size_t len) {
  if (packet->getPayloadType() != PKT_ANON_REQUEST || len < 8) return;
  uint32_t sender_timestamp = Utils::readLE32(data);
  uint32_t sync_since = Utils::readLE32(data + 4);
  data[len] = 0; // ends the password
  const char* password = reinterpret_cast<const char*>(data + 8);

  char who[EventLog::KEY_PREFIX_SIZE];
  EventLog::keyPrefix(who, sender.pub_key);
  // A known client may log in again without a password and keeps its state.
  ClientInfo* client = password[0] == 0 ? _acl.getClient(sender.pub_key, PUB_KEY_SIZE) : nullptr;
  if (client != nullptr)
    logEvent(EventLog::EVENTS, "login of %s again as %s (known, no password)", who, client->roleName());
  if (client == nullptr) {
    uint8_t role;
    // An empty admin password admits nobody as administrator.
    if (_prefs.password[0] != 0 && strcmp(password, _prefs.password) == 0) {
      role = PERM_ACL_ADMIN;
    } else if (strcmp(password, _prefs.guest_password) == 0) {
      role = PERM_ACL_GUEST;
    } else if (_prefs.allow_read_only) {
      role = PERM_ACL_READ_ONLY;
    } else {
      logEvent(EventLog::EVENTS, "login of %s refused: wrong password%s", who,
               _prefs.password[0] == 0 ? " (no admin password is set)" : "");
      return;
    }

    // The replay guard comes before any insertion: a refused login changes nothing. It knows the
    // clients of earlier runs and those no longer in the list too.
    client = _acl.getClient(sender.pub_key, PUB_KEY_SIZE);
    if (lastTimestampOf(sender) >= sender_timestamp) {
      logEvent(EventLog::EVENTS, "login of %s refused: timestamp not newer than its last (a replay?)", who);
      return;
    }
    if (client == nullptr) {
      client = _acl.putClient(sender, 0, role == PERM_ACL_ADMIN);
      if (client == nullptr) { // only administrators could have made room
        logEvent(EventLog::EVENTS, "login of %s refused: every place is held by an administrator", who);
        return;
      }
    }

    client->last_timestamp = sender_timestamp;
    client->extra.room.sync_since = sync_since;
    client->extra.room.pending_ack = 0;
    clearPushFailures(*client);
    client->last_activity = getRTCClock()->getCurrentTime();
    client->permissions = uint8_t((client->permissions & ~PERM_ACL_ROLE_MASK) | role);
    memcpy(client->shared_secret, secret, SHARED_SECRET_SIZE);
    keepTimestamp(*client);
    _dirty_contacts_expiry = futureMillis(5000);
    logEvent(EventLog::EVENTS, "login of %s as %s, %d posts unseen", who, client->roleName(),
             getUnsyncedCount(client));
  }

  if (packet->isRouteFlood()) client->out_path_len = OUT_PATH_UNKNOWN;

  Utils::writeLE32(_reply_data, getRTCClock()->getCurrentTimeUnique());
  _reply_data[4] = 0;
  _reply_data[5] = 0;
  _reply_data[6] = client->isAdmin() ? 1 : (client->permissions == 0 ? 2 : 0);
  _reply_data[7] = client->permissions;
  getRNG()->random(_reply_data + 8, 4);
  _reply_data[12] = 1;

  _next_push = futureMillis(2000);

  if (packet->isRouteFlood()) {
    mesh::Packet* reply = createPathReturn(sender, secret, packet->path, uint8_t(packet->path_len),
                                           PKT_RESPONSE, _reply_data, LOGIN_RESPONSE_SIZE);
    if (reply) sendFloodReply(reply, 300, packet->getPathHashSize());
  } else {
    mesh::Packet* reply = createDatagram(PKT_RESPONSE, sender, secret, _reply_data, LOGIN_RESPONSE_SIZE);
    if (reply) sendToClient(reply, targetOf(*client), packet, 300);
  }
}
