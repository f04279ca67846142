#pragma once
// The clients a room server knows: who they are, what they may do, how to reach them and where
// each one stands in the room. Administrators are kept across restarts in "/s_contacts".

#include <FS.h>
#include <Identity.h>
#include <Packet.h>
#include <Utils.h>

#include <cstddef>
#include <cstdint>

class AtomicFileWriter;

// Role bits of ClientInfo::permissions; the upper six bits carry no role.
enum : uint8_t {
  PERM_ACL_ROLE_MASK = 0x03,
  PERM_ACL_READ_ONLY = 0,
  PERM_ACL_GUEST = 2,
  PERM_ACL_ADMIN = 3,
};

constexpr uint8_t OUT_PATH_UNKNOWN = 0xFF; // no route known: replies are flooded
constexpr int MAX_CLIENTS = 20;

// Delivery state of one client in the room.
struct RoomClientState {
  uint32_t sync_since;          // posts newer than this are unseen by the client
  uint32_t pending_ack;         // code expected for the post in flight; 0 = none
  uint32_t push_post_timestamp; // timestamp of the post in flight
  unsigned long ack_timeout;    // due time after which the post in flight has failed
  uint8_t push_failures;        // consecutive failed pushes
  // Attempt numbers (bit n for attempt n) already sent for the post in flight, and the latest.
  uint8_t push_attempts_sent;
  uint8_t push_attempt;
  uint32_t last_ack; // wall-clock seconds of the client's last acknowledged push; 0 = none
};

struct ClientInfo {
  mesh::Identity id;
  uint8_t permissions = 0;
  uint8_t out_path_len = OUT_PATH_UNKNOWN;
  uint8_t out_path[MAX_PATH_SIZE] = {};
  uint8_t shared_secret[SHARED_SECRET_SIZE] = {};
  uint32_t last_timestamp = 0; // highest sender timestamp accepted
  uint32_t last_activity = 0;  // wall-clock seconds of the last contact; 0 = not since loading
  union {
    RoomClientState room;
  } extra = {};

  bool isAdmin() const { return (permissions & PERM_ACL_ROLE_MASK) == PERM_ACL_ADMIN; }
  uint8_t role() const { return permissions & PERM_ACL_ROLE_MASK; }
  // "admin", "guest", "read-only" or "member" (role 1), for the operator.
  const char* roleName() const;
};

// Decides which entries a save writes.
using ClientFilter = bool (*)(const ClientInfo& client);

class ClientACL {
 public:
  static constexpr const char* FILE_NAME = "/s_contacts";
  static constexpr size_t RECORD_SIZE = 136;

  ClientACL() = default;

  // Replaces the list with the file's records; each secret is derived again from self_id.
  void load(fs::FS* fs, const mesh::LocalIdentity& self_id);
  // Rewrites the file with the entries that have permissions and pass the filter (null: all).
  // The new content is written aside and moved over the old file only once complete.
  // False when the file could not be written (the old one then stays).
  bool save(fs::FS* fs, ClientFilter filter = nullptr);
  // Deletes the file and empties the list; false while no file system is known.
  bool clear();

  // First entry whose public key begins with the key_len bytes given, or null.
  ClientInfo* getClient(const uint8_t* pubkey, int key_len);
  // The entry for id: the existing one, else a free one, else the least recently active
  // non-administrator (or the last entry when all are administrators). Never null.
  ClientInfo* putClient(const mesh::Identity& id, uint8_t init_perms) {
    return putClient(id, init_perms, true);
  }
  // As above, but returns null rather than give an administrator's entry to a newcomer when
  // may_evict_admin is false.
  ClientInfo* putClient(const mesh::Identity& id, uint8_t init_perms, bool may_evict_admin);
  // Sets a client's permissions (full key needed) or, with no role bits, removes the first
  // client matching the key prefix. True when an entry was set or removed.
  bool applyPermissions(const mesh::LocalIdentity& self_id, const uint8_t* pubkey, int key_len,
                        uint8_t perms);

  int getNumClients() const { return num_clients; }
  ClientInfo* getClientByIdx(int idx) { return &clients[idx]; }
  const ClientInfo* getClientByIdx(int idx) const { return &clients[idx]; }

 private:
  bool writeRecords(AtomicFileWriter& out, ClientFilter filter) const;

  fs::FS* _fs = nullptr;
  ClientInfo clients[MAX_CLIENTS];
  int num_clients = 0;
};
