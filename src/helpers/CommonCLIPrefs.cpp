// The interpreter's part in saving the preferences: its own save rule, the failure reply, and the
// file operations the node's start and tests reach through it (the preferences store does them).

#include "helpers/CommonCLI.h"

#include <helpers/CommandText.h>
#include <helpers/SettingsTable.h>

CommonCLI::PrefsLoad CommonCLI::loadPrefs(fs::FS* fs) {
  return _store.load(fs);
}

bool CommonCLI::savePrefs(fs::FS* fs) {
  return _store.save(fs);
}

bool CommonCLI::saveRoomPrefs(fs::FS* fs) {
  return _store.saveRoom(fs);
}

void CommonCLI::loadPrefsInt(fs::FS* fs, const char* filename) {
  _store.readLegacy(fs, filename);
}

bool CommonCLI::savePrefs() {
  for (const Setting* s = settingsBegin(); s != settingsEnd(); s++) {
    if (!s->off_below_range_on_save) continue;
    withNumber(*s, *_prefs, [&](auto& v) {
      if (double(v) * s->scale < s->lo) v = 0;
    });
  }
  return _callbacks->savePrefs();
}

void CommonCLI::saveFailedReply(char* reply, size_t reply_size, const char* file) {
  replyf(reply, reply_size, "Err - save failed: %s", file);
}
