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

KnownNode* NodeTable::put(const mesh::Identity& id) {
  if (KnownNode* n = findByKey(id.pub_key)) return n;
  if (_count >= CAPACITY) return nullptr;
  KnownNode& n = _nodes[_count++];
  n = KnownNode();
  n.id = id;
  _self.calcSharedSecret(n.secret, id);
  return &n;
}

KnownNode* NodeTable::find(const std::string& what) {
  if (what.empty()) return nullptr;
  KnownNode* by_name = nullptr;
  int names = 0;
  for (int i = 0; i < _count; i++)
    if (what == _nodes[i].name) {
      by_name = &_nodes[i];
      names++;
    }
  if (names == 1) return by_name;
  if (names > 1 || !isHexText(what)) return nullptr;
  uint8_t prefix[PUB_KEY_SIZE];
  size_t n = what.size() / 2;
  if (!mesh::Utils::fromHex(prefix, int(n), what.c_str())) return nullptr;
  KnownNode* found = nullptr;
  for (int i = 0; i < _count; i++) {
    if (memcmp(_nodes[i].id.pub_key, prefix, n) != 0) continue;
    if (found) return nullptr; // ambiguous
    found = &_nodes[i];
  }
  return found;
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
    if (!n) break;
    n->newest_post = ts;
  }
}

bool NodeTable::saveSyncPoints(const std::string& path, std::string& error) const {
  std::string text;
  for (int i = 0; i < _count; i++) {
    const KnownNode& n = _nodes[i];
    if (n.newest_post != 0) text += n.fullKey() + " " + std::to_string(n.newest_post) + "\n";
  }
  return writeFileSafely(path, text.data(), text.size(), error);
}

} // namespace roomclient
