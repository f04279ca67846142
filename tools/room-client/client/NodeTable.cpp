/*
 * Keeps the known nodes in a fixed array, with their shared secrets and sync points, and reads and
 * writes them as text lines. New entries come in through put, which takes a free place or evicts
 * an idle entry by way of freePlace. A sync point moves to _retired when its entry is evicted and
 * back when the same key is put again. Both loaders also go through put, so loading a long file
 * can evict entries too.
 */
#include "NodeTable.h"

#include "EventOut.h"
#include "IdentityFile.h"
#include "RoomMessages.h"

#include <cctype>
#include <cstring>
#include <fstream>
#include <sstream>

namespace roomclient {

namespace {
bool isHexText(const std::string& s) {
  // The limit of 64 digits keeps the decoded prefix within the 32 bytes of a key.
  if (s.empty() || s.size() % 2 != 0 || s.size() > 64) return false;
  for (char c : s)
    if (!mesh::Utils::isHexChar(c)) return false;
  return true;
}
} // namespace

std::string KnownNode::shortKey() const {
  return toHex(id.pub_key, 4);
}

std::string KnownNode::fullKey() const {
  return toHex(id.pub_key, PUB_KEY_SIZE);
}

KnownNode* NodeTable::findByKey(const uint8_t* pub_key) {
  for (int i = 0; i < _count; i++)
    if (_nodes[i].id.matches(pub_key)) return &_nodes[i];
  return nullptr;
}

// A place for a new entry: a free one, else that of the entry heard longest ago which the session
// neither talks to nor is logged in to (its sync point is kept aside).
KnownNode* NodeTable::freePlace() {
  if (_count < CAPACITY) return &_nodes[_count++];
  KnownNode* oldest = nullptr;
  // The table is full here, so the whole array holds live entries. When all are in use or logged
  // in to, oldest stays null and put passes that on.
  for (KnownNode& n : _nodes)
    if (!n.in_use && !n.logged_in && (!oldest || n.last_heard < oldest->last_heard)) oldest = &n;
  // Zero means that no post was received, so there is nothing to keep.
  if (oldest && oldest->newest_post != 0) {
    if (_retired.size() >= RETIRED_SYNC_POINTS) _retired.erase(_retired.begin());
    SyncPoint p;
    memcpy(p.key, oldest->id.pub_key, PUB_KEY_SIZE);
    p.newest_post = oldest->newest_post;
    _retired.push_back(p);
  }
  return oldest;
}

KnownNode* NodeTable::put(const mesh::Identity& id) {
  // A known entry comes back unchanged and does not count as heard; the receiving code calls touch
  // for that.
  if (KnownNode* n = findByKey(id.pub_key)) return n;
  KnownNode* n = freePlace();
  if (!n) return nullptr;
  *n = KnownNode();
  // The place may have belonged to another node until now, so a pointer kept to the evicted entry
  // would now lead to this one.
  n->id = id;
  _self.calcSharedSecret(n->secret, id);
  touch(*n);
  for (auto it = _retired.begin(); it != _retired.end(); ++it)
    if (id.matches(it->key)) {
      n->newest_post = it->newest_post;
      // The point lives in the entry again; left here as well, it would be saved twice for the
      // same key.
      _retired.erase(it);
      break;
    }
  return n;
}

std::vector<KnownNode*> NodeTable::named(const std::string& name) {
  std::vector<KnownNode*> out;
  // Entries not named yet hold an empty name, so an empty search text must match nothing.
  for (int i = 0; i < _count && !name.empty(); i++)
    if (name == _nodes[i].name) out.push_back(&_nodes[i]);
  return out;
}

std::vector<KnownNode*> NodeTable::withKeyPrefix(const std::string& hex) {
  std::vector<KnownNode*> out;
  uint8_t prefix[PUB_KEY_SIZE];
  size_t n = hex.size() / 2;
  if (!isHexText(hex) || !mesh::Utils::fromHex(prefix, int(n), hex.c_str())) return out;
  for (int i = 0; i < _count; i++)
    if (memcmp(_nodes[i].id.pub_key, prefix, n) == 0) out.push_back(&_nodes[i]);
  return out;
}

KnownNode* NodeTable::find(const std::string& what) {
  // Two entries of the same name give null: the prefix search runs when no name matched, not when
  // several did.
  std::vector<KnownNode*> found = named(what);
  if (found.empty()) found = withKeyPrefix(what);
  return found.size() == 1 ? found[0] : nullptr;
}

int NodeTable::matchHash(uint8_t hash, int* indexes, int max) const {
  int n = 0;
  for (int i = 0; i < _count && n < max; i++)
    if (_nodes[i].id.pub_key[0] == hash) indexes[n++] = i;
  return n;
}

void NodeTable::load(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string key;
    unsigned type = 0;
    uint32_t ts = 0;
    if (!(fields >> key >> type >> ts) || key.size() != 64 || !isHexText(key) || type > 15) continue;
    std::string name;
    std::getline(fields, name);
    // The extraction of the timestamp stops before the separating space, which getline then takes
    // in with the name. Further spaces belong to the name.
    if (!name.empty() && name[0] == ' ') name.erase(0, 1);
    uint8_t pub[PUB_KEY_SIZE];
    if (!mesh::Utils::fromHex(pub, PUB_KEY_SIZE, key.c_str())) continue;
    KnownNode* n = put(mesh::Identity(pub));
    if (!n) break;
    n->type = uint8_t(type);
    n->advert_timestamp = ts;
    copyPrintable(n->name, sizeof(n->name), name);
  }
}

bool NodeTable::save(const std::string& path, std::string& error) const {
  std::string text;
  for (int i = 0; i < _count; i++) {
    const KnownNode& n = _nodes[i];
    text += n.fullKey() + " " + std::to_string(n.type) + " " + std::to_string(n.advert_timestamp) + " " +
            n.name + "\n";
  }
  return writeFileSafely(path, text.data(), text.size(), error);
}

void NodeTable::loadSyncPoints(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string key;
    uint32_t ts = 0;
    uint8_t pub[PUB_KEY_SIZE];
    if (!(fields >> key >> ts) || key.size() != 64 || !isHexText(key)) continue;
    if (!mesh::Utils::fromHex(pub, PUB_KEY_SIZE, key.c_str())) continue;
    KnownNode* n = put(mesh::Identity(pub));
    // Null means that no place can be freed, so the lines after this one are not read.
    if (!n) break;
    n->newest_post = ts;
  }
}

bool NodeTable::saveSyncPoints(const std::string& path, std::string& error) const {
  std::string text;
  // Retired points go first, oldest first. Loading adds the lines in order, so among the idle
  // entries it adds, the earlier lines are the first to give up their places again.
  for (const SyncPoint& p : _retired)
    text += toHex(p.key, PUB_KEY_SIZE) + " " + std::to_string(p.newest_post) + "\n";
  for (int i = 0; i < _count; i++) {
    const KnownNode& n = _nodes[i];
    if (n.newest_post != 0) text += n.fullKey() + " " + std::to_string(n.newest_post) + "\n";
  }
  return writeFileSafely(path, text.data(), text.size(), error);
}

} // namespace roomclient
