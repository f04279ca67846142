/*
 * Keeps a small in-memory list of names and keys, searched from the front, and moves it to and
 * from a text file. Changes reach the disk only through save.
 */
#include "RoomPins.h"

#include "IdentityFile.h"
#include "RoomMessages.h"

#include <Utils.h>

#include <cstring>
#include <fstream>

namespace roomclient {

const uint8_t* RoomPins::find(const std::string& name) const {
  for (const Pin& p : _pins)
    if (p.name == name) return p.key;
  return nullptr;
}

// A name occurs once in the list: pinning it again overwrites its key in place.
void RoomPins::pin(const std::string& name, const uint8_t* key) {
  for (Pin& p : _pins)
    if (p.name == name) {
      memcpy(p.key, key, PUB_KEY_SIZE);
      return;
    }
  Pin p;
  p.name = name;
  memcpy(p.key, key, PUB_KEY_SIZE);
  _pins.push_back(p);
}

void RoomPins::load(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    size_t space = line.find(' ');
    uint8_t key[PUB_KEY_SIZE];
    // The first space must come right after the key digits, with a name behind it. Later spaces
    // belong to the name.
    if (space != 2 * PUB_KEY_SIZE || space + 1 >= line.size()) continue;
    std::string hex = line.substr(0, space);
    bool ok = true;
    for (char c : hex) ok = ok && mesh::Utils::isHexChar(c);
    if (!ok || !mesh::Utils::fromHex(key, PUB_KEY_SIZE, hex.c_str())) continue;
    // Going through pin means the last line for a repeated name wins.
    pin(line.substr(space + 1), key);
  }
}

bool RoomPins::save(const std::string& path, std::string& error) const {
  std::string text;
  for (const Pin& p : _pins) text += toHex(p.key, PUB_KEY_SIZE) + " " + p.name + "\n";
  return writeFileSafely(path, text.data(), text.size(), error);
}

} // namespace roomclient
