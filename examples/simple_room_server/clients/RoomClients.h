#pragma once
// The room's clients: the access list, the candidates a received packet's sender hash names, each
// client's share of the ring (posts.rate), the failed-push count that suspends a client, and the
// deferred save of the administrators to "/s_contacts".

#include <EventLog.h>
#include <FS.h>
#include <Mesh.h>
#include <helpers/ClientACL.h>
#include <helpers/NodePrefs.h>

#include <cstdint>

#include "ReplayGuard.h"

// Beyond this many failed pushes in a row a client is left alone until it is heard again.
constexpr uint8_t MAX_PUSH_FAILURES = 2;

class RoomClients {
 public:
  RoomClients(mesh::Mesh& mesh, const NodePrefs& prefs, EventLog& events);

  // Replaces the list with the file's administrators, each taking its last timestamp from the replay
  // guard's file.
  void load(fs::FS* fs, const mesh::LocalIdentity& self_id);
  // The highest timestamp accepted from a key, whether or not it is in the list now (or was before a
  // restart).
  uint32_t lastTimestampOf(const mesh::Identity& id);
  // The client's newly accepted last_timestamp goes to the replay guard's file.
  void keepTimestamp(const ClientInfo& client);
  // The access list is saved this long after a change; loop() does it when due.
  void saveSoon();
  void loop();

  // The clients whose key starts with the sender hash; the count, and candidate(i) each.
  int searchByHash(const uint8_t* hash);
  ClientInfo* candidate(int index);

  // A failure count back at 0: a suspended client is served again.
  void clearPushFailures(ClientInfo& client);
  // posts.rate: whether the client may store one more post now (and counts it when so).
  bool admitPost(ClientInfo& client);

  ClientACL& acl() { return _acl; }
  int count() const { return _acl.getNumClients(); }

  // What a save writes: the administrators.
  static bool saveFilter(const ClientInfo& client) { return client.isAdmin(); }

 private:
  mesh::Mesh& _mesh;
  const NodePrefs& _prefs;
  EventLog& _events;
  fs::FS* _fs = nullptr;
  ClientACL _acl;
  ReplayGuard _guard;
  int _matching_peer_indexes[MAX_CLIENTS];
  unsigned long _dirty_contacts_expiry = 0;
};
