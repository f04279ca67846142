#pragma once
// Every setting of the node in one table: per row the preferences field it is stored in, its key in
// the "get"/"set" commands, its key in "/prefs.json" (or in "/room_prefs.json", the file of the
// room's opt-in settings), its place in the legacy record "/com_prefs",
// the values an operator may set, how the value is read and shown, what applies it, and the texts
// it answers with, and the value it starts at. The set and get commands, the defaults, the file's
// mending (NodePrefs::sanitize) and the legacy reader all walk this table; nothing else restates a
// range or a default.

#include <helpers/NodePrefs.h>

#include <cstddef>
#include <cstdint>

// The type of a preferences field, as the table refers to it.
enum class FieldType : uint8_t { NONE, U8, I8, U16, U32, F32, F64, TEXT };

// A field of NodePrefs: its type, its size in bytes, and where it is in a given record.
struct SettingField {
  FieldType type = FieldType::NONE;
  size_t size = 0;
  void* (*at)(NodePrefs&) = nullptr;

  bool present() const { return at != nullptr; }
};

namespace setting_detail {

template <typename T> struct TypeOf;
template <> struct TypeOf<uint8_t> { static constexpr FieldType value = FieldType::U8; };
template <> struct TypeOf<int8_t> { static constexpr FieldType value = FieldType::I8; };
template <> struct TypeOf<uint16_t> { static constexpr FieldType value = FieldType::U16; };
template <> struct TypeOf<uint32_t> { static constexpr FieldType value = FieldType::U32; };
template <> struct TypeOf<float> { static constexpr FieldType value = FieldType::F32; };
template <> struct TypeOf<double> { static constexpr FieldType value = FieldType::F64; };
template <size_t N> struct TypeOf<char[N]> { static constexpr FieldType value = FieldType::TEXT; };

template <typename T> constexpr size_t sizeOfMember(T NodePrefs::*) {
  return sizeof(T);
}
template <typename T> constexpr FieldType typeOfMember(T NodePrefs::*) {
  return TypeOf<T>::value;
}
template <auto M> void* fieldOf(NodePrefs& p) {
  return &(p.*M);
}

} // namespace setting_detail

// The table's reference to the NodePrefs member M, e.g. prefsField<&NodePrefs::sf>().
template <auto M> constexpr SettingField prefsField() {
  return SettingField{setting_detail::typeOfMember(M), setting_detail::sizeOfMember(M),
                      &setting_detail::fieldOf<M>};
}

// The object of "/prefs.json" a key belongs to; ROOM_FILE: the document "/room_prefs.json".
enum class FileGroup : uint8_t { NONE, ROOT, RADIO, BRIDGE, GPS, REPEAT, ROOM, POWER, ROOM_FILE };

// How a set command reads the value and a get command shows it.
enum class SettingForm : uint8_t {
  CUSTOM,    // the interpreter's own handler (see SettingId)
  INT,       // text-to-integer, divided by scale, truncated to the field and then checked against a
             // RANGE; checked against an OFF_OR_RANGE before it is truncated. Shown times scale
  UINT,      // digits only (_atoi), checked in shown units, stored divided by scale
  FLOAT,     // text-to-double rounded to float; shown by ftoa
  DOUBLE,    // text-to-double; shown by ftoa of its float
  ON_FLAG,   // 1 when the value starts with "on", else 0; shown as on/off
  OFF_FLAG,  // 1 when the value starts with "off", else 0; shown as on while the field is 0
  TEXT,      // copied, cut to the field
  NAME,      // as TEXT, refused when isValidName rejects it
  LINES,     // as TEXT, '|' standing for a line break
  LEVEL,     // one of LEVEL_NAMES, matched by prefix
  CHOICE,    // one of the row's names (the stored value is its index), matched exactly
  FIXED,     // get only: replies the row's text as it is
  FIXED_ARG, // get only: replies "> " and the row's text
};

// The values an operator may set. A value read from a file is taken as written, except where it
// would break the node: a flag's non-zero value becomes 1, and a row marked intoRangeAtLoad() is
// brought into its range; a number that is not finite takes the row's starting value.
enum class Bound : uint8_t {
  NONE,         // anything the field holds
  RANGE,        // lo..hi (floats must also be finite)
  OFF_OR_RANGE, // 0 (off) or lo..hi in shown units
  FLAG,         // 0 or 1
};

// What the legacy reader does with the value it read (or, without an offset, with the current one):
// clamp into legacy_lo..legacy_hi (not a number becomes legacy_lo), cap above legacy_hi, or make
// non-zero 1.
enum class LegacyLimit : uint8_t { NONE, CLAMP, AT_MOST, FLAG };

// What a set command calls after saving.
enum class Apply : uint8_t { NONE, ADVERT_TIMER, FLOOD_ADVERT_TIMER, TX_POWER, RX_BOOSTED_GAIN, ROOM_POSTS };

// What the node does with a row's value when it starts, once the files are read; the node applies
// each effect that some row names once, in this order.
enum class StartEffect : uint8_t {
  NONE,
  RADIO_PARAMS, // the radio takes the frequency, bandwidth, spreading factor and coding rate
  TX_POWER,
  RX_BOOSTED_GAIN, // switched on when the setting is on
  FEM_RX_GAIN,     // the board's front-end receive amplifier follows the setting
  FEM_TX_GAIN,
  ADVERT_TIMER,
  FLOOD_ADVERT_TIMER,
  ADC_MULTIPLIER,
  COUNT
};

// Rows whose commands the interpreter handles itself.
enum class SettingId : uint8_t {
  NONE,
  DUTY_CYCLE,
  PRIVATE_KEY,
  RADIO,
  FEM_RX_GAIN,
  FEM_TX_GAIN,
  ADC_MULTIPLIER,
  PUBLIC_KEY,
  ROLE,
  BOOT_REASON,
  EXTRA_SF,
};

// Access flags of a row's command key.
enum : uint8_t {
  SETTABLE = 1,     // a "set" key
  GETTABLE = 2,     // a "get" key
  SET_LOCAL = 4,    // set from the local console only
  GET_LOCAL = 8,    // read from the local console only
  GET_AS_WORD = 16, // get matches only when the key is followed by the end or a space
  SECRET = 32       // the value is a secret: a command that carries it is logged without it
};

// The loop detection levels, in stored order.
inline constexpr const char* LEVEL_NAMES[4] = {"off", "minimal", "moderate", "strict"};
// Reply of a set that takes effect at the next start.
inline constexpr const char* RESTART_REPLY = "OK - reboot to apply";
// The values of push.pace, in stored order (PUSH_PACE_TIMER, PUSH_PACE_ACK).
inline constexpr const char* PUSH_PACE_NAMES[2] = {"timer", "ack"};
// Reply when the board or radio cannot do what a command asks.
inline constexpr const char* UNSUPPORTED_REPLY = "Error: unsupported";

struct Setting {
  const char* key = nullptr; // command key (null: stored only)
  uint8_t access = 0;
  SettingForm form = SettingForm::CUSTOM;
  SettingId id = SettingId::NONE;
  SettingField field;
  FileGroup group = FileGroup::NONE;
  const char* file_key = nullptr;
  int16_t legacy_offset = -1; // byte offset in "/com_prefs"; -1: not in it
  LegacyLimit legacy = LegacyLimit::NONE;
  double legacy_lo = 0, legacy_hi = 0;
  Bound bound = Bound::NONE;
  double lo = 0, hi = 0;                 // in shown units
  double initial = 0;                    // the node's starting value (stored units)
  const char* initial_text = nullptr;    // a text field's starting value (null: empty)
  StartEffect start = StartEffect::NONE; // what the node does with the value at start
  bool off_below_range_on_save = false;  // a command's save turns a value below lo (shown) off
  bool into_range_at_load = false;       // a file's value outside the range is brought into it
  bool as_read = false;                  // INT: the range applies to the number as read, before it is cut
  int scale = 1;                         // shown value = stored value times scale
  bool restart = false;                  // takes effect at the next start
  const char* error = nullptr;
  const char* ok = "OK";            // reply when accepted
  bool ok_shows_value = false;      // ok is followed by the shown value ("%d")
  const char* ok_if_zero = nullptr; // reply when the stored value is 0, when it differs from ok
  Apply apply = Apply::NONE;
  const char* text = nullptr;         // FIXED / FIXED_ARG reply
  const char* const* names = nullptr; // CHOICE values, index order
  uint8_t name_count = 0;

  constexpr Setting named(const char* k, uint8_t a) const {
    Setting s = *this;
    s.key = k;
    s.access = a;
    return s;
  }
  constexpr Setting inFile(FileGroup g, const char* k) const {
    Setting s = *this;
    s.group = g;
    s.file_key = k;
    return s;
  }
  constexpr Setting inLegacy(int16_t offset, LegacyLimit limit = LegacyLimit::NONE, double llo = 0,
                             double lhi = 0) const {
    Setting s = *this;
    s.legacy_offset = offset;
    s.legacy = limit;
    s.legacy_lo = llo;
    s.legacy_hi = lhi;
    return s;
  }
  constexpr Setting bounded(Bound b, double l, double h, const char* err) const {
    Setting s = *this;
    s.bound = b;
    s.lo = l;
    s.hi = h;
    s.error = err;
    return s;
  }
  constexpr Setting replies(const char* text_ok, const char* text_if_zero = nullptr) const {
    Setting s = *this;
    s.ok = text_ok;
    s.ok_if_zero = text_if_zero;
    return s;
  }
  constexpr Setting applies(Apply a) const {
    Setting s = *this;
    s.apply = a;
    return s;
  }
  constexpr Setting flag() const { return bounded(Bound::FLAG, 0, 1, nullptr); }
  constexpr Setting refusing(const char* err) const { return bounded(Bound::NONE, 0, 0, err); }
  constexpr Setting scaledBy(int factor) const {
    Setting s = *this;
    s.scale = factor;
    return s;
  }
  constexpr Setting handledAs(SettingId handler) const {
    Setting s = *this;
    s.id = handler;
    return s;
  }
  // INT: the range applies to the number as read, before it is cut to the field.
  constexpr Setting checkedAsRead() const {
    Setting s = *this;
    s.as_read = true;
    return s;
  }
  // The value the node starts at, before any file is read (0 unless given).
  constexpr Setting startsAt(double v) const {
    Setting s = *this;
    s.initial = v;
    return s;
  }
  // A text field's starting value, before any file is read (empty unless given).
  constexpr Setting startsAs(const char* text) const {
    Setting s = *this;
    s.initial_text = text;
    return s;
  }
  // A save by a command switches a value below the range off (0); a file may still hold one.
  constexpr Setting offBelowRangeOnSave() const {
    Setting s = *this;
    s.off_below_range_on_save = true;
    return s;
  }
  // What the node does with the value when it starts.
  constexpr Setting appliedAtStart(StartEffect effect) const {
    Setting s = *this;
    s.start = effect;
    return s;
  }
  // A value read from a file outside the range would break the node (the radio cannot take it, an
  // index or a packet field cannot hold it): it is brought into the range.
  constexpr Setting intoRangeAtLoad() const {
    Setting s = *this;
    s.into_range_at_load = true;
    return s;
  }
  // Accepted values take effect at the next start.
  constexpr Setting atRestart() const {
    Setting s = *this;
    s.restart = true;
    s.ok = RESTART_REPLY;
    return s;
  }
  // The accepted reply is prefix followed by the shown value.
  constexpr Setting repliesValue(const char* prefix) const {
    Setting s = *this;
    s.ok = prefix;
    s.ok_shows_value = true;
    return s;
  }

  // A CHOICE row: the stored value is an index of values; a file's value is mended into them.
  template <size_t N> constexpr Setting choosing(const char* const (&values)[N], const char* err) const {
    Setting s = bounded(Bound::RANGE, 0, double(N - 1), err).intoRangeAtLoad();
    s.names = values;
    s.name_count = uint8_t(N);
    return s;
  }
  // Saved in "/room_prefs.json" rather than "/prefs.json".
  bool inRoomFile() const { return group == FileGroup::ROOM_FILE; }

  // A row whose value is a secret (see SECRET).
  constexpr Setting secret() const {
    Setting s = *this;
    s.access |= SECRET;
    return s;
  }
  bool isSecret() const { return (access & SECRET) != 0; }

  bool settable(bool local) const { return (access & SETTABLE) && (local || !(access & SET_LOCAL)); }
  bool gettable(bool local) const { return (access & GETTABLE) && (local || !(access & GET_LOCAL)); }
};

// The row's field in p, as the T the row's field type says it is.
template <typename T> T& fieldIn(const Setting& s, NodePrefs& p) {
  return *static_cast<T*>(s.field.at(p));
}
// Calls fn with the row's numeric field in p, as the type it is; false (fn not called) for a text
// field or a row without a field.
template <typename Fn> bool withNumber(const Setting& s, NodePrefs& p, Fn&& fn) {
  switch (s.field.type) {
  case FieldType::U8:
    fn(fieldIn<uint8_t>(s, p));
    return true;
  case FieldType::I8:
    fn(fieldIn<int8_t>(s, p));
    return true;
  case FieldType::U16:
    fn(fieldIn<uint16_t>(s, p));
    return true;
  case FieldType::U32:
    fn(fieldIn<uint32_t>(s, p));
    return true;
  case FieldType::F32:
    fn(fieldIn<float>(s, p));
    return true;
  case FieldType::F64:
    fn(fieldIn<double>(s, p));
    return true;
  default:
    return false;
  }
}
// The value of a row's numeric field.
long integerIn(const Setting& s, NodePrefs& p);
// Below lo becomes lo, above hi becomes hi; a value that is not a number becomes lo.
template <typename T> void clampTo(T& v, double lo, double hi) {
  if (!(v >= lo)) v = static_cast<T>(lo);
  if (v > hi) v = static_cast<T>(hi);
}

// A number of the row's field that is not finite (as a file may hold) takes the row's starting value.
void defaultIfNotFinite(const Setting& s, NodePrefs& p);

// The table, in the written order of "/prefs.json" (rows without a file key follow).
const Setting* settingsBegin();
const Setting* settingsEnd();

// Calls fn once for each start effect that some row names, in the effects' order.
template <typename Fn> void forEachStartEffect(Fn&& fn) {
  for (uint8_t e = uint8_t(StartEffect::NONE) + 1; e < uint8_t(StartEffect::COUNT); e++) {
    for (const Setting* s = settingsBegin(); s != settingsEnd(); s++) {
      if (uint8_t(s->start) != e) continue;
      fn(StartEffect(e));
      break;
    }
  }
}

// The row a "set" (is_set) or "get" command's key text selects: among the keys available to the
// sender, the longest that the text starts with (a set key must be followed by a space). Null: none.
const Setting* findSetting(const char* config, bool is_set, bool local);

// Whether the radio command's parameters are all within what the node can be set to.
bool validRadioParams(float freq, float bw, uint8_t sf, uint8_t cr);
