// Loading and saving of the preferences: "/prefs.json", and the one-time migration of the older
// fixed binary record "/com_prefs".

#include "helpers/CommonCLI.h"

#include <Utils.h>
#include <helpers/AtomicFileWriter.h>
#include <helpers/SettingsTable.h>

#include <cmath>
#include <cstring>

namespace {

template <typename T> void clampTo(T& v, double lo, double hi) {
  if (v < lo) v = static_cast<T>(lo);
  if (v > hi) v = static_cast<T>(hi);
}

// A value that is not a number is taken as the lower bound.
void clampFloat(float& v, double lo, double hi) {
  if (!(v >= lo)) v = static_cast<float>(lo);
  if (v > hi) v = static_cast<float>(hi);
}

// Reads fields of the legacy record out of the bytes that were present.
class LegacyReader {
 public:
  LegacyReader(const uint8_t* buf, size_t len) : _buf(buf), _len(len) {}

  // Copies the row's field only when all of its bytes are present; numbers are little-endian.
  void read(const Setting& s, NodePrefs& p) {
    size_t offset = static_cast<size_t>(s.legacy_offset);
    if (offset + s.field.size > _len) return;
    switch (s.field.type) {
    case FieldType::U8:
    case FieldType::I8:
      memcpy(s.field.at(p), _buf + offset, 1);
      break;
    case FieldType::U16:
      fieldIn<uint16_t>(s, p) = static_cast<uint16_t>(mesh::Utils::readLE16(_buf + offset));
      break;
    case FieldType::U32:
      fieldIn<uint32_t>(s, p) = mesh::Utils::readLE32(_buf + offset);
      break;
    case FieldType::F32: {
      uint32_t bits = mesh::Utils::readLE32(_buf + offset);
      memcpy(s.field.at(p), &bits, 4);
      break;
    }
    case FieldType::F64: {
      uint64_t bits =
          mesh::Utils::readLE32(_buf + offset) | uint64_t(mesh::Utils::readLE32(_buf + offset + 4)) << 32;
      memcpy(s.field.at(p), &bits, 8);
      break;
    }
    case FieldType::TEXT: {
      char* field = static_cast<char*>(s.field.at(p));
      memcpy(field, _buf + offset, s.field.size);
      field[s.field.size - 1] = 0;
      break;
    }
    case FieldType::NONE:
      break;
    }
  }

 private:
  const uint8_t* _buf;
  size_t _len;
};

// The legacy record's own limit of a row, applied to the value it holds after the read.
void applyLegacyLimit(const Setting& s, NodePrefs& p) {
  if (s.legacy == LegacyLimit::FLAG) {
    uint8_t& v = fieldIn<uint8_t>(s, p);
    v = v != 0 ? 1 : 0;
    return;
  }
  double lo = s.legacy == LegacyLimit::AT_MOST ? 0 : s.legacy_lo;
  switch (s.field.type) {
  case FieldType::U8:
    clampTo(fieldIn<uint8_t>(s, p), lo, s.legacy_hi);
    break;
  case FieldType::I8:
    clampTo(fieldIn<int8_t>(s, p), lo, s.legacy_hi);
    break;
  case FieldType::U16:
    clampTo(fieldIn<uint16_t>(s, p), lo, s.legacy_hi);
    break;
  case FieldType::U32:
    clampTo(fieldIn<uint32_t>(s, p), lo, s.legacy_hi);
    break;
  case FieldType::F32:
    clampFloat(fieldIn<float>(s, p), lo, s.legacy_hi);
    break;
  default:
    break;
  }
}

} // namespace

void CommonCLI::loadPrefsInt(fs::FS* fs, const char* filename) {
  if (fs == nullptr || !fs->exists(filename)) return;
  File f = fs->open(filename, "r");
  if (!f) return;
  uint8_t buf[LEGACY_PREFS_SIZE];
  size_t len = f.read(buf, sizeof(buf));
  f.close();

  LegacyReader r(buf, len);
  for (const Setting* s = settingsBegin(); s != settingsEnd(); s++) {
    if (s->legacy_offset >= 0) r.read(*s, *_prefs);
  }
  for (const Setting* s = settingsBegin(); s != settingsEnd(); s++) {
    if (s->legacy != LegacyLimit::NONE) applyLegacyLimit(*s, *_prefs);
  }
}

void CommonCLI::loadPrefs(fs::FS* fs) {
  if (fs == nullptr) return;
  if (fs->exists(PREFS_FILE)) {
    File f = fs->open(PREFS_FILE, "r");
    if (f) {
      _prefs->loadSerial(f);
      f.close();
    }
    _prefs->sanitize();
  } else if (fs->exists(LEGACY_PREFS_FILE)) {
    loadPrefsInt(fs, LEGACY_PREFS_FILE);
    _prefs->sanitize();
    savePrefs(fs);
  }
}

bool CommonCLI::savePrefs(fs::FS* fs) {
  if (fs == nullptr) return false;
  AtomicFileWriter out(*fs, PREFS_FILE, true);
  if (!out.isOpen()) return false;
  if (!_prefs->saveSerial(out)) return false;
  return out.commit();
}

void CommonCLI::savePrefs() {
  if (_prefs->advert_interval * 2 < 60) _prefs->advert_interval = 0;
  _callbacks->savePrefs();
}
