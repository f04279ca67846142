#pragma once
// What the replay guard needs across restarts: per client key the highest sender timestamp the room
// accepted from it, so that a message captured before a restart is refused after it as it was before.
// It holds the clients of the access list and those that left it (evicted guests may log in again),
// in a fixed table: when it is full the entry used least recently goes, and its timestamp raises a
// floor that every key without an entry must then be above. Kept in "/replay_guard" of its own, so
// that "/s_contacts" keeps its format.

#include <FS.h>
#include <Identity.h>

#include <cstddef>
#include <cstdint>

class ReplayGuard {
 public:
  static constexpr const char* FILE_NAME = "/replay_guard";
  static constexpr const char* ASIDE_NAME = "/replay_guard.bad";
  static constexpr int CAPACITY = 64;
  // "VRG1", the floor (4 bytes), the count (1), then per entry its key and timestamp (4), least
  // recently used first.
  static constexpr size_t HEADER_SIZE = 9;
  static constexpr size_t RECORD_SIZE = PUB_KEY_SIZE + 4;

  // The highest timestamp accepted from key, or the floor when it has no entry.
  uint32_t lastFor(const uint8_t* pub_key) const;
  // Records an accepted timestamp (kept only when above what is held); true when what the file
  // holds changed, so that a save is due.
  bool note(const uint8_t* pub_key, uint32_t timestamp);

  int count() const { return _count; }
  uint32_t floor() const { return _floor; }

  enum class Load : uint8_t { MISSING, LOADED, DAMAGED };
  // Replaces the table with the file's; a damaged file keeps the entries read before the fault.
  Load load(fs::FS& fs);
  // Writes the file (replaced whole, owner-only); false when it could not be written.
  bool save(fs::FS& fs) const;

 private:
  struct Entry {
    uint8_t key[PUB_KEY_SIZE];
    uint32_t last;
  };
  int find(const uint8_t* pub_key) const;
  // Moves entry i to the end, where the most recently used one is.
  void touch(int i);

  Entry _entries[CAPACITY];
  int _count = 0;
  uint32_t _floor = 0;
};
