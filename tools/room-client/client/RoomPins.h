#pragma once
// The rooms chosen by name, each with the key it had the first time: from then on the name stands
// for that key alone, so another node that takes the name does not get the room's logins.

#include <Identity.h>

#include <cstdint>
#include <string>
#include <vector>

namespace roomclient {

class RoomPins {
 public:
  // The key pinned to this name, or null.
  const uint8_t* find(const std::string& name) const;
  void pin(const std::string& name, const uint8_t* key);

  // The file: one line per name, "<64 hex digits> <name>". Unreadable lines are skipped; saving
  // replaces the file whole.
  void load(const std::string& path);
  bool save(const std::string& path, std::string& error) const;

 private:
  struct Pin {
    std::string name;
    uint8_t key[PUB_KEY_SIZE];
  };
  std::vector<Pin> _pins;
};

} // namespace roomclient
