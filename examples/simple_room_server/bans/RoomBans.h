#pragma once
// The room's ban list: key prefixes whose owners may not log in and whose requests to the room are
// dropped before they are opened. It lives in "/bans", one prefix in hex a line, written whole
// aside and moved into place like the room's other files; the same text is what a list exported
// for another room holds, so that rooms can share one ("ban.export NAME", "ban.import NAME": the
// file "/NAME.bans" in the room's tree).

#include <EventLog.h>
#include <FS.h>
#include <Identity.h>
#include <Varnholt.h>

#include <cstddef>
#include <cstdint>

// A list of 64 holds the keys of a spam wave or a list shared between rooms; it stays small (33
// bytes a ban) and each received request is checked against it in one short scan.
constexpr int MAX_BANS = 64;
// A ban names at least the four bytes the room shows of a key: one shorter would ban strangers.
constexpr size_t MIN_BAN_PREFIX = 4;

struct BanEntry {
  uint8_t prefix[PUB_KEY_SIZE] = {};
  uint8_t len = 0;
  uint32_t dropped = 0; // requests dropped since the room started
};

class RoomBans {
 public:
  static constexpr const char* FILE_NAME = "/bans";
  // "NAME" as an export's name: letters, digits, '-' and '_', at most this long.
  static constexpr size_t MAX_EXPORT_NAME = 24;

  enum class Result { DONE, ALREADY, NOT_FOUND, BAD_KEY, FULL, SAVE_FAILED, BAD_NAME, NO_FILE };

  explicit RoomBans(EventLog& events) : _events(events) {}

  // At start: removes an interrupted save's leftover and reads "/bans" (lines that are not a
  // prefix are skipped, and said in the event log).
  void load(fs::FS* fs);

  // Whether a full key starts with a banned prefix; counts the drop when note is set.
  bool isBanned(const uint8_t* pub_key, bool note = false);

  // The list with the prefix in hex added (or removed), saved. DONE, ALREADY (a ban covers it
  // already), NOT_FOUND (no such ban), BAD_KEY, FULL, or SAVE_FAILED (the list is then as before).
  Result ban(const char* hex, uint8_t* prefix_out = nullptr, uint8_t* len_out = nullptr);
  Result unban(const char* hex);

  // The list to "/NAME.bans"; the list gains the bans of that file (those it has already and lines
  // that are no prefix are skipped, counted in added and skipped). BAD_NAME, NO_FILE, FULL (some were
  // added), SAVE_FAILED, or DONE.
  Result exportTo(const char* name);
  Result importFrom(const char* name, int& added, int& skipped);

  int count() const { return _count; }
  const BanEntry& at(int i) const { return _bans[i]; }

  // Reads a prefix in hex (MIN_BAN_PREFIX to PUB_KEY_SIZE bytes, nothing else on the line).
  static bool parsePrefix(const char* hex, uint8_t* out, uint8_t& len);

 private:
  int indexOf(const uint8_t* prefix, uint8_t len) const;
  // Whether a ban of the list covers this prefix (is as long or shorter, and begins it).
  bool covers(const uint8_t* prefix, uint8_t len) const;
  bool save();
  bool writeList(const char* path);
  // Reads a file of prefixes into the list; true when it could be opened.
  bool readList(const char* path, int& added, int& skipped, bool& full);
  static bool exportPath(const char* name, char* out, size_t size);

  EventLog& _events;
  fs::FS* _fs = nullptr;
  BanEntry _bans[MAX_BANS];
  int _count = 0;
};
