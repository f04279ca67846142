/*
 * Keeps the clients in a fixed array whose first num_clients slots are in use, and moves them to
 * and from the file as 136-byte records. load() rebuilds the array and save() streams the chosen
 * entries out. putClient() finds or creates an entry, and applyPermissions() uses it to grant a
 * role and getClient() to find the entry to remove. load() and save() also remember the file
 * system clear() works on. Changes made by putClient() or applyPermissions() reach the file with
 * the next save().
 */
#include "helpers/ClientACL.h"

#include <Packet.h>
#include <Utils.h>
#include <helpers/AtomicFileWriter.h>

#include <cstring>

namespace {

// Record layout: key 32, permissions 1, sync point 4, reserved 2, path length 1, path 64,
// reserved for the secret 32 (always zero: the secret is derived again on loading).
struct RecordFields {
  uint8_t pub_key[32];
  uint8_t permissions;
  uint8_t sync_since[4];
  uint8_t reserved[2];
  uint8_t out_path_len;
  uint8_t out_path[MAX_PATH_SIZE];
  uint8_t secret[SHARED_SECRET_SIZE];
};

bool readField(File& f, uint8_t* dest, size_t len) {
  return f.read(dest, len) == len;
}

} // namespace

const char* ClientInfo::roleName() const {
  switch (role()) {
  case PERM_ACL_ADMIN:
    return "admin";
  case PERM_ACL_GUEST:
    return "guest";
  case PERM_ACL_READ_ONLY:
    return "read-only";
  default:
    return "member";
  }
}

void ClientACL::load(fs::FS* fs, const mesh::LocalIdentity& self_id) {
  _fs = fs;
  for (auto& c : clients) c = ClientInfo{};
  num_clients = 0;
  if (fs == nullptr) return;
  AtomicFileWriter::removeLeftover(*fs, FILE_NAME);
  if (!fs->exists(FILE_NAME)) return;
  File file = fs->open(FILE_NAME, "r");
  if (!file) return;

  while (true) {
    // Read field by field, so the file layout does not depend on how the compiler pads the struct.
    RecordFields r;
    bool complete = readField(file, r.pub_key, sizeof(r.pub_key)) && readField(file, &r.permissions, 1) &&
                    readField(file, r.sync_since, sizeof(r.sync_since)) &&
                    readField(file, r.reserved, sizeof(r.reserved)) && readField(file, &r.out_path_len, 1) &&
                    readField(file, r.out_path, sizeof(r.out_path)) &&
                    readField(file, r.secret, sizeof(r.secret));
    // The end of the file shows up here as an incomplete record; a truncated last record is
    // dropped and those before it stay.
    if (!complete || num_clients >= MAX_CLIENTS) break;

    ClientInfo& c = clients[num_clients++];
    c = ClientInfo{};
    c.id = mesh::Identity(r.pub_key);
    c.permissions = r.permissions;
    c.extra.room.sync_since = mesh::Utils::readLE32(r.sync_since);
    // A damaged length would make every send to this client fail; flood to it instead.
    c.out_path_len = mesh::Packet::isValidPathLen(r.out_path_len) ? r.out_path_len : OUT_PATH_UNKNOWN;
    memcpy(c.out_path, r.out_path, sizeof(c.out_path));
    self_id.calcSharedSecret(c.shared_secret, c.id);
  }
  file.close();
}

bool ClientACL::writeRecords(AtomicFileWriter& out, ClientFilter filter) const {
  static const uint8_t zeros[SHARED_SECRET_SIZE] = {};
  for (int i = 0; i < num_clients; i++) {
    const ClientInfo& c = clients[i];
    // The whole byte is tested, not just the role: an entry with role 0 but an upper bit set is
    // still offered to the filter.
    if (c.permissions == 0 || (filter != nullptr && !filter(c))) continue;
    uint8_t sync[4];
    mesh::Utils::writeLE32(sync, c.extra.room.sync_since);
    bool ok = out.writeAll(c.id.pub_key, PUB_KEY_SIZE) && out.writeAll(&c.permissions, 1) &&
              out.writeAll(sync, sizeof(sync)) && out.writeAll(zeros, 2) &&
              out.writeAll(&c.out_path_len, 1) && out.writeAll(c.out_path, MAX_PATH_SIZE) &&
              out.writeAll(zeros, SHARED_SECRET_SIZE);
    if (!ok) return false;
  }
  return true;
}

bool ClientACL::save(fs::FS* fs, ClientFilter filter) {
  _fs = fs;
  if (fs == nullptr) return false;
  // Only a complete file replaces the old one, so a failed write or a crash loses no client.
  AtomicFileWriter out(*fs, FILE_NAME);
  if (!out.isOpen()) return false;
  // If a record fails, commit() is skipped and the writer's destructor removes the temporary file.
  return writeRecords(out, filter) && out.commit();
}

bool ClientACL::clear() {
  if (_fs == nullptr) return false;
  if (_fs->exists(FILE_NAME)) _fs->remove(FILE_NAME);
  for (auto& c : clients) c = ClientInfo{};
  num_clients = 0;
  return true;
}

ClientInfo* ClientACL::getClient(const uint8_t* pubkey, int key_len) {
  if (key_len < 0) return nullptr;
  // A longer key_len is cut to 32 so the comparison stays inside pub_key.
  size_t n = key_len > int(PUB_KEY_SIZE) ? PUB_KEY_SIZE : size_t(key_len);
  for (int i = 0; i < num_clients; i++) {
    if (memcmp(clients[i].id.pub_key, pubkey, n) == 0) return &clients[i];
  }
  return nullptr;
}

ClientInfo* ClientACL::putClient(const mesh::Identity& id, uint8_t init_perms, bool may_evict_admin) {
  ClientInfo* candidate = nullptr;
  uint32_t oldest = 0xFFFFFFFF;
  for (int i = 0; i < num_clients; i++) {
    ClientInfo& c = clients[i];
    // An existing entry is returned as it is, without applying init_perms. The scan has to cover
    // the whole list before anyone is evicted, since the match may come after the candidate.
    if (c.id.matches(id)) return &c;
    // Clients not heard from since loading have last_activity 0 and so go first; among equals the
    // earliest slot is taken.
    if (!c.isAdmin() && c.last_activity < oldest) {
      oldest = c.last_activity;
      candidate = &c;
    }
  }

  ClientInfo* chosen;
  if (num_clients < MAX_CLIENTS) {
    chosen = &clients[num_clients++];
  } else if (candidate != nullptr) {
    chosen = candidate;
  } else {
    if (!may_evict_admin) return nullptr;
    chosen = &clients[MAX_CLIENTS - 1];
  }
  *chosen = ClientInfo{};
  // The secret is still all zero after the reset, so the caller has to derive it, as
  // applyPermissions() does.
  chosen->permissions = init_perms;
  chosen->id = id;
  chosen->out_path_len = OUT_PATH_UNKNOWN;
  return chosen;
}

bool ClientACL::applyPermissions(const mesh::LocalIdentity& self_id, const uint8_t* pubkey, int key_len,
                                 uint8_t perms) {
  if ((perms & PERM_ACL_ROLE_MASK) != 0) {
    if (key_len < int(PUB_KEY_SIZE)) return false;
    mesh::Identity id(pubkey);
    // This form may evict an administrator and therefore does not return null.
    ClientInfo* c = putClient(id, 0);
    c->permissions = perms;
    self_id.calcSharedSecret(c->shared_secret, id);
    return true;
  }
  ClientInfo* c = getClient(pubkey, key_len);
  if (c == nullptr) return false;
  int idx = int(c - clients);
  // Closes the gap so the used slots stay contiguous. Later clients move down one slot, so
  // pointers and indexes obtained before a removal may now denote another client.
  for (int i = idx; i + 1 < num_clients; i++) clients[i] = clients[i + 1];
  num_clients--;
  clients[num_clients] = ClientInfo{};
  return true;
}
