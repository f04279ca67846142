// Reading, writing and migrating the preferences' files.

#include "helpers/PrefsStore.h"

#include <BuildInfo.h>
#include <Utils.h>
#include <helpers/AtomicFileWriter.h>
#include <helpers/SettingsTable.h>

#include <cstdio>
#include <cstring>
#include <type_traits>

namespace {

// The bytes of a number stored little-endian, as the field's type.
template <typename T> void fromLittleEndian(T& v, const uint8_t* src) {
  uint64_t bits = mesh::Utils::readLE(src, sizeof(T));
  if constexpr (std::is_same_v<T, float>) {
    uint32_t b = static_cast<uint32_t>(bits);
    memcpy(&v, &b, sizeof(v));
  } else if constexpr (std::is_same_v<T, double>) {
    memcpy(&v, &bits, sizeof(v));
  } else {
    v = static_cast<T>(bits);
  }
}

// Copies the row's field out of the legacy record only when all of its bytes are present.
void readLegacyField(const Setting& s, NodePrefs& p, const uint8_t* buf, size_t len) {
  size_t offset = static_cast<size_t>(s.legacy_offset);
  if (offset + s.field.size > len) return;
  if (s.field.type == FieldType::TEXT) {
    char* field = static_cast<char*>(s.field.at(p));
    memcpy(field, buf + offset, s.field.size);
    field[s.field.size - 1] = 0;
  } else {
    withNumber(s, p, [&](auto& v) { fromLittleEndian(v, buf + offset); });
  }
}

// The legacy record's own limit of a row, applied to the value it holds after the read.
void applyLegacyLimit(const Setting& s, NodePrefs& p) {
  if (s.legacy == LegacyLimit::FLAG) {
    uint8_t& v = fieldIn<uint8_t>(s, p);
    v = v != 0 ? 1 : 0;
  } else if (s.legacy == LegacyLimit::AT_MOST) {
    withNumber(s, p, [&](auto& v) {
      if (v > s.legacy_hi) v = static_cast<std::remove_reference_t<decltype(v)>>(s.legacy_hi);
    });
  } else {
    withNumber(s, p, [&](auto& v) { clampTo(v, s.legacy_lo, s.legacy_hi); });
  }
}

} // namespace

void PrefsStore::readLegacy(fs::FS* fs, const char* filename) {
  if (fs == nullptr || !fs->exists(filename)) return;
  File f = fs->open(filename, "r");
  if (!f) return;
  uint8_t buf[LEGACY_PREFS_SIZE];
  size_t len = f.read(buf, sizeof(buf));
  f.close();

  for (const Setting* s = settingsBegin(); s != settingsEnd(); s++) {
    if (s->legacy_offset < 0) continue;
    readLegacyField(*s, *_prefs, buf, len);
    defaultIfNotFinite(*s, *_prefs); // before the limits, which would take it for their low end
  }
  for (const Setting* s = settingsBegin(); s != settingsEnd(); s++) {
    if (s->legacy != LegacyLimit::NONE) applyLegacyLimit(*s, *_prefs);
  }
}

namespace {

// Whether the file holds anything but whitespace; it is read from its start again afterwards.
bool hasContent(File& f) {
  bool found = false;
  for (int c = f.read(); c >= 0 && !found; c = f.read())
    found = c != ' ' && c != '\t' && c != '\r' && c != '\n';
  f.seek(0);
  return found;
}

// Reads an existing document into doc; false when it did not load whole (values before the fault
// are applied all the same).
bool loadDocument(fs::FS& fs, const char* name, ConfigSerializer& doc) {
  File f = fs.open(name, "r");
  if (!f) return false; // not a regular file, or not readable
  bool ok = f.size() <= PrefsStore::MAX_PREFS_FILE_SIZE && hasContent(f) && doc.loadSerial(f);
  f.close();
  return ok;
}

// Loads one preferences file that exists; a damaged one is moved aside.
PrefsStore::FileState loadOrSetAside(fs::FS& fs, const char* name, ConfigSerializer& doc) {
  if (loadDocument(fs, name, doc)) return PrefsStore::FileState::LOADED;
  char aside[AtomicFileWriter::MAX_PATH_LEN + 8];
  snprintf(aside, sizeof(aside), "%s%s", name, PrefsStore::ASIDE_SUFFIX);
  return fs.rename(name, aside) ? PrefsStore::FileState::SET_ASIDE : PrefsStore::FileState::DAMAGED;
}

bool saveDocument(fs::FS* fs, const char* name, ConfigSerializer& doc) {
  if (fs == nullptr) return false;
  AtomicFileWriter out(*fs, name);
  if (!out.isOpen()) return false;
  if (!doc.saveSerial(out)) return false;
  return out.commit();
}

} // namespace

PrefsStore::Load PrefsStore::load(fs::FS* fs) {
  Load result;
  if (fs == nullptr) return result;
  AtomicFileWriter::removeLeftover(*fs, PREFS_FILE);
  // Anything in the file's place counts, a link to nothing too: only a node without one is new.
  if (fs->isPresent(PREFS_FILE)) {
    result.prefs = loadOrSetAside(*fs, PREFS_FILE, *_prefs);
    _prefs->sanitize();
    if (result.prefs != FileState::LOADED && strcmp(_prefs->password, VARNHOLT_DEFAULT_ADMIN_PASSWORD) == 0) {
      _prefs->password[0] = 0;
      result.admin_password_dropped = true;
    }
    if (result.prefs == FileState::SET_ASIDE) save(fs);
  } else if (fs->exists(LEGACY_PREFS_FILE)) {
    readLegacy(fs, LEGACY_PREFS_FILE);
    _prefs->sanitize();
    save(fs);
  }
  AtomicFileWriter::removeLeftover(*fs, ROOM_PREFS_FILE);
  if (fs->isPresent(ROOM_PREFS_FILE)) {
    result.room = loadOrSetAside(*fs, ROOM_PREFS_FILE, _prefs->room_file);
    _prefs->sanitize();
  }
  return result;
}

bool PrefsStore::save(fs::FS* fs) {
  if (fs == nullptr) return false;
  // What is saved is what the next start reads: values outside their ranges are brought in first.
  _prefs->sanitize();
  return saveDocument(fs, PREFS_FILE, *_prefs);
}

bool PrefsStore::saveRoom(fs::FS* fs) {
  if (fs == nullptr) return false;
  _prefs->sanitize();
  return saveDocument(fs, ROOM_PREFS_FILE, _prefs->room_file);
}
