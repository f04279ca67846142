// Every row of the settings table read back through the set and get commands, "/prefs.json" and the
// legacy record; and whatever a file holds, the node ends up with a value an operator could set.

#include <gtest/gtest.h>
#include <helpers/SettingsTable.h>

#include <cmath>
#include <cstring>
#include <algorithm>
#include <limits>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "CliFixture.h"

namespace {

bool refused(const std::string& reply) {
  return reply.rfind("Error", 0) == 0 || reply.rfind("ERROR", 0) == 0 || reply.rfind("unknown", 0) == 0;
}

std::string number(double v) {
  char buf[32];
  snprintf(buf, sizeof(buf), "%g", v);
  return buf;
}

// Values the row's set command accepts, in the operator's words.
std::vector<std::string> acceptedValues(const Setting& s) {
  bool ranged = s.bound == Bound::RANGE || s.bound == Bound::OFF_OR_RANGE;
  switch (s.form) {
  case SettingForm::INT:
  case SettingForm::UINT:
    if (ranged) return {number(s.lo), number(s.hi), s.bound == Bound::OFF_OR_RANGE ? "0" : number(s.lo)};
    return {"0", number(s.scale), number(8 * s.scale)};
  case SettingForm::FLOAT:
    if (ranged && s.hi < 1000) return {number(s.lo), number(s.hi), "0.25"};
    if (ranged) return {number(s.lo), 869.525 >= s.lo && 869.525 <= s.hi ? "869.525" : "3.5"};
    return {"869.525"};
  case SettingForm::DOUBLE:
    return {"51.5", "-0.25"};
  case SettingForm::ON_FLAG:
  case SettingForm::OFF_FLAG:
    return {"on", "off"};
  case SettingForm::TEXT:
  case SettingForm::NAME:
    return {"Hut 7", "x"};
  case SettingForm::LINES:
    return {"a|b", "one line"};
  case SettingForm::LEVEL:
    return {LEVEL_NAMES[0], LEVEL_NAMES[1], LEVEL_NAMES[2], LEVEL_NAMES[3]};
  case SettingForm::CHOICE:
    return std::vector<std::string>(s.names, s.names + s.name_count);
  default:
    return {};
  }
}

// A legacy record holding the node's current values at the table's offsets (this host is little-endian,
// as the record is).
std::vector<uint8_t> legacyRecordOf(NodePrefs& p) {
  std::vector<uint8_t> r(CommonCLI::LEGACY_PREFS_SIZE, 0);
  for (const Setting* s = settingsBegin(); s != settingsEnd(); s++) {
    if (s->legacy_offset >= 0) memcpy(&r[size_t(s->legacy_offset)], s->field.at(p), s->field.size);
  }
  return r;
}

// Whether the legacy record's own limit keeps this value as it is.
bool keptByLegacyLimit(const Setting& s, const std::string& value) {
  double v = strtod(value.c_str(), nullptr);
  switch (s.legacy) {
  case LegacyLimit::FLAG:
    return v == 0 || v == 1;
  case LegacyLimit::CLAMP:
  case LegacyLimit::AT_MOST:
    return v >= s.legacy_lo && v <= s.legacy_hi;
  case LegacyLimit::NONE:
    break;
  }
  return true;
}

// The file a row is saved in.
const char* fileOf(const Setting& s) {
  return s.inRoomFile() ? CommonCLI::ROOM_PREFS_FILE : CommonCLI::PREFS_FILE;
}

std::string shown(const std::string& get_reply) {
  return get_reply.rfind("> ", 0) == 0 ? get_reply.substr(2) : get_reply;
}

TEST(SettingsTable, everyRowReadsBackThroughSetGetFileAndLegacyRecord) {
  int rows = 0;
  for (const Setting* s = settingsBegin(); s != settingsEnd(); s++) {
    if (!s->field.present() || !s->settable(true) || !s->gettable(true)) continue;
    for (const std::string& value : acceptedValues(*s)) {
      std::string key = s->key;
      PrefsNode n;
      std::string set_reply = n.command(("set " + key + " " + value).c_str());
      EXPECT_FALSE(refused(set_reply)) << key << " " << value << ": " << set_reply;
      std::string got = n.command(("get " + key).c_str());
      if (s->form == SettingForm::INT || s->form == SettingForm::UINT || s->form == SettingForm::TEXT) {
        EXPECT_EQ(got, "> " + value) << key;
      }

      PrefsNode from_file;
      from_file.tfs.write(fileOf(*s), n.tfs.readText(fileOf(*s)));
      from_file.cli.loadPrefs(from_file.tfs.fs.get());
      EXPECT_EQ(from_file.command(("get " + key).c_str()), got)
          << key << " " << value << " from " << fileOf(*s);

      PrefsNode migrated;
      migrated.tfs.write("/com_prefs", legacyRecordOf(n.prefs));
      migrated.cli.loadPrefs(migrated.tfs.fs.get());
      if (s->legacy_offset >= 0 && keptByLegacyLimit(*s, value)) {
        EXPECT_EQ(migrated.command(("get " + key).c_str()), got) << key << " " << value << " from /com_prefs";
      }
    }
    rows++;
  }
  EXPECT_GT(rows, 20);
}

// Extremes of the field's type and just beyond the row's range, as they may stand in a file.
template <typename T> std::vector<T> extremes(const Setting& s) {
  std::vector<T> v = {std::numeric_limits<T>::lowest(), std::numeric_limits<T>::max(), T(0), T(2)};
  bool ranged = s.bound == Bound::RANGE || s.bound == Bound::OFF_OR_RANGE;
  if (ranged && s.lo > double(std::numeric_limits<T>::lowest())) v.push_back(T(s.lo - 1));
  if (ranged && s.hi < double(std::numeric_limits<T>::max())) v.push_back(T(s.hi / s.scale + 1));
  if (std::numeric_limits<T>::has_quiet_NaN) {
    v.push_back(T(-12345.5));
    v.push_back(std::numeric_limits<T>::quiet_NaN());
    v.push_back(std::numeric_limits<T>::infinity());
    v.push_back(-std::numeric_limits<T>::infinity());
  }
  return v;
}

// Writes the field's value to its file through the node's save and reads it back at a start: the
// node holds what it held, as near as the file's text holds it, unless that would break the node: a
// flag is 0 or 1, a radio parameter, the path hash mode, the extra acks and a choice are within what
// their set command accepts, and a number that is not finite is the setting's default.
template <typename T> void checkFileValues(const Setting& s) {
  for (T v : extremes<T>(s)) {
    PrefsNode writer;
    fieldIn<T>(s, writer.prefs) = v;
    fs::FS* wfs = writer.tfs.fs.get();
    ASSERT_TRUE(s.inRoomFile() ? writer.cli.saveRoomPrefs(wfs) : writer.cli.savePrefs(wfs));
    PrefsNode n;
    n.tfs.write(fileOf(s), writer.tfs.readText(fileOf(s)));
    n.cli.loadPrefs(n.tfs.fs.get());
    std::string what = std::string(s.file_key) + " = " + number(double(v));
    const T held = fieldIn<T>(s, n.prefs);
    if (s.bound == Bound::FLAG) {
      EXPECT_EQ(double(held), v != 0 ? 1.0 : 0.0) << what;
    } else if (!std::isfinite(double(v))) {
      PrefsNode fresh;
      EXPECT_EQ(held, fieldIn<T>(s, fresh.prefs)) << what << ": the default";
    } else if (!s.into_range_at_load) {
      double near = double(v);
      if (std::is_floating_point_v<T>)
        near = std::max(-Print::FLOAT_PRINT_LIMIT, std::min(Print::FLOAT_PRINT_LIMIT, near));
      EXPECT_EQ(double(held), double(T(near))) << what << ": as written";
    } else if (s.key != nullptr && s.form != SettingForm::CUSTOM) {
      // What the node now holds, shown by get, is what a set of the same key accepts.
      std::string text = shown(n.command((std::string("get ") + s.key).c_str()));
      std::string reply = n.command((std::string("set ") + s.key + " " + text).c_str());
      EXPECT_FALSE(refused(reply)) << what << ": set " << text << ": " << reply;
    } else {
      // The radio parameters, which only the radio command sets.
      std::string text = shown(n.command("get radio"));
      EXPECT_EQ(n.command(("set radio " + text).c_str()), RESTART_REPLY) << what << ": " << text;
    }
  }
}

TEST(SettingsTable, aFileValueLoadsAsWrittenUnlessItWouldBreakTheNode) {
  int mended = 0;
  for (const Setting* s = settingsBegin(); s != settingsEnd(); s++) {
    if (!s->field.present() || s->file_key == nullptr) continue;
    mended += s->into_range_at_load;
    switch (s->field.type) {
    case FieldType::U8:
      checkFileValues<uint8_t>(*s);
      break;
    case FieldType::I8:
      checkFileValues<int8_t>(*s);
      break;
    case FieldType::U16:
      checkFileValues<uint16_t>(*s);
      break;
    case FieldType::U32:
      checkFileValues<uint32_t>(*s);
      break;
    case FieldType::F32:
      checkFileValues<float>(*s);
      break;
    case FieldType::F64:
      checkFileValues<double>(*s);
      break;
    case FieldType::TEXT:
    case FieldType::NONE:
      break;
    }
  }
  EXPECT_EQ(mended, 8) << "freq, tx, bw, sf, cr, the path hash mode, the extra acks and push.pace";
}

// The values each ranged key takes: both ends of its range, and nothing just beyond them.
TEST(SettingsTable, everyRangedKeyTakesTheEndsOfItsRangeAndRefusesJustBeyond) {
  struct Row {
    const char* key;
    std::vector<std::string> taken, refused;
  } rows[] = {
      {"dutycycle", {"1", "100"}, {"0.99", "100.01"}},
      {"af", {"0", "4294967040"}, {"-0.001", "4294967296", "nan", "inf", "-inf"}},
      {"freq", {"150", "2500"}, {"149.99", "2500.01"}},
      {"tx", {"-9", "22"}, {"-10", "23", "1000"}},
      {"rxdelay", {"0", "20"}, {"-0.01", "20.01"}},
      {"txdelay", {"0", "2"}, {"-0.01", "2.01"}},
      {"direct.txdelay", {"0", "2"}, {"-0.01", "2.01"}},
      {"multi.acks", {"0", "15"}, {"16", "-1"}},
      {"path.hash.mode", {"0", "2"}, {"3", "-1"}},
      {"flood.max", {"0", "64"}, {"65", "-1"}},
      {"flood.max.unscoped", {"0", "64"}, {"65", "-1"}},
      {"flood.max.advert", {"0", "64"}, {"65", "-1"}},
      {"advert.interval", {"0", "60", "240"}, {"59", "241"}},
      {"flood.advert.interval", {"0", "3", "168"}, {"2", "169"}},
      {"posts.maxage", {"0", "1", "8760"}, {"8761", "-1", "-8760"}},
      {"posts.rate", {"0", "1", "1000"}, {"1001", "-1", "4294967297"}},
  };
  std::set<std::string> covered;
  for (const Row& row : rows) {
    covered.insert(row.key);
    const std::string get = std::string("get ") + row.key;
    for (const std::string& v : row.taken) {
      PrefsNode n;
      EXPECT_FALSE(refused(n.command(("set " + std::string(row.key) + " " + v).c_str())))
          << row.key << " " << v;
    }
    for (const std::string& v : row.refused) {
      PrefsNode n;
      const std::string before = n.command(get.c_str());
      const std::string reply = n.command(("set " + std::string(row.key) + " " + v).c_str());
      EXPECT_TRUE(refused(reply)) << row.key << " " << v << ": " << reply;
      EXPECT_EQ(n.command(get.c_str()), before) << row.key << " " << v;
      EXPECT_EQ(n.prefs_saves + n.room_prefs_saves, 0) << row.key << " " << v;
    }
  }
  for (const Setting* s = settingsBegin(); s != settingsEnd(); s++) {
    bool ranged = s->bound == Bound::RANGE || s->bound == Bound::OFF_OR_RANGE;
    bool named = s->form == SettingForm::CHOICE || s->form == SettingForm::LEVEL; // values are words
    if (ranged && !named && s->key != nullptr && s->settable(true)) {
      EXPECT_TRUE(covered.count(s->key)) << s->key << ": a ranged key without its row here";
    }
  }
}

TEST(SettingsTable, commandKeysAreFoundByTheirLongestMatch) {
  struct Case {
    const char* config;
    bool is_set, local;
    const char* key; // null: no row
  } cases[] = {
      {"radio.fem.rxgain on", true, true, "radio.fem.rxgain"},
      {"radio 1,2,3,4", true, true, "radio"},
      {"radio.x", false, true, "radio"},
      {"flood.max.advert", false, true, "flood.max.advert"},
      {"flood.maxi", false, true, "flood.max"},
      {"txdelay", false, true, "txdelay"},
      {"tx now", false, true, "tx"},
      {"txx", false, true, nullptr},
      {"freq 915", true, false, nullptr},
      {"freq 915", true, true, "freq"},
      {"prv.key", false, false, nullptr},
      {"dutycycle", true, true, nullptr}, // a set key needs its space
      {"pwrmgt.bootmv", false, true, "pwrmgt.bootmv"},
  };
  for (const Case& c : cases) {
    const Setting* s = findSetting(c.config, c.is_set, c.local);
    if (c.key == nullptr) {
      EXPECT_EQ(s, nullptr) << c.config;
    } else {
      ASSERT_NE(s, nullptr) << c.config;
      EXPECT_STREQ(s->key, c.key) << c.config;
    }
  }
}

} // namespace
