#pragma once
// The preferences' files: "/prefs.json", the room's opt-in settings in "/room_prefs.json", and the
// one-time migration of the older fixed binary record "/com_prefs". The one place that reads,
// writes and migrates them; the interpreter and the node both call it. Files are owner-only and a
// save replaces the old file only once the new one is complete.

#include <FS.h>
#include <helpers/NodePrefs.h>

#include <cstddef>
#include <cstdint>

class PrefsStore {
 public:
  static constexpr const char* PREFS_FILE = "/prefs.json";
  static constexpr const char* ROOM_PREFS_FILE = "/room_prefs.json";
  static constexpr const char* LEGACY_PREFS_FILE = "/com_prefs";
  static constexpr size_t LEGACY_PREFS_SIZE = 295;
  static constexpr const char* ASIDE_SUFFIX = ".bad";
  // The longest preferences file read; a longer one counts as damaged and is not read.
  static constexpr size_t MAX_PREFS_FILE_SIZE = 64 * 1024;

  // What the start found in one of the preferences files.
  enum class FileState : uint8_t {
    MISSING,   // no file: the defaults
    LOADED,    // read whole
    SET_ASIDE, // damaged: what it gave before the fault is kept, the file moved to "<name>.bad"
    DAMAGED,   // damaged, and it could not be moved aside
  };
  struct Load {
    FileState prefs = FileState::MISSING;
    FileState room = FileState::MISSING;
    // A damaged "/prefs.json" left the build's published admin password in place: it was not taken,
    // and admin logins are refused until a password is set.
    bool admin_password_dropped = false;
  };

  explicit PrefsStore(NodePrefs& prefs) : _prefs(&prefs) {}

  // At start: "/prefs.json", else a one-time migration of "/com_prefs", then "/room_prefs.json"
  // when there is one; values are then brought into range. A file that does not load whole (a
  // syntax error, nothing in it, too long, not a regular file) is moved aside to "<name>.bad" after
  // its values before the fault are taken; a damaged "/prefs.json" that leaves the published admin
  // password in place gets none (an empty one admits nobody) and is written anew at once, so that
  // no later start falls back to it either.
  Load load(fs::FS* fs);
  // Writes "/prefs.json", values outside their ranges brought in first; false when it could not.
  bool save(fs::FS* fs);
  // Writes "/room_prefs.json" likewise.
  bool saveRoom(fs::FS* fs);
  // Reads the legacy fixed binary record with its own limits; load() then applies
  // NodePrefs::sanitize() as for any loaded file.
  void readLegacy(fs::FS* fs, const char* filename);

 private:
  NodePrefs* _prefs;
};
