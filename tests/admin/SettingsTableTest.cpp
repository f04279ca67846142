// Every row of the settings table read back through the set and get commands, "/prefs.json" and the
// legacy record; and whatever a file holds, the node ends up with a value an operator could set.

#include <gtest/gtest.h>
#include <helpers/SettingsTable.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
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
  if (s.bound == Bound::RANGE && s.lo > double(std::numeric_limits<T>::lowest())) v.push_back(T(s.lo - 1));
  if (s.hi < double(std::numeric_limits<T>::max())) v.push_back(T(s.hi / s.scale + 1));
  if (std::numeric_limits<T>::has_quiet_NaN) {
    v.push_back(std::numeric_limits<T>::quiet_NaN());
    v.push_back(std::numeric_limits<T>::infinity());
    v.push_back(-std::numeric_limits<T>::infinity());
  }
  return v;
}

// Writes the field's value to its file through the node's save and reads it back at a start.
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
    double held = double(fieldIn<T>(s, n.prefs)) * s.scale;
    if (s.bound == Bound::OFF_OR_RANGE && held > 0 && held < s.lo) {
      EXPECT_EQ(fieldIn<T>(s, n.prefs), v) << what << ": an interval in the gap is kept as read";
    } else if (s.bound == Bound::FLAG) {
      EXPECT_LE(double(fieldIn<T>(s, n.prefs)), 1.0) << what;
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

TEST(SettingsTable, aFileNeverLeavesAValueAnOperatorCouldNotSet) {
  for (const Setting* s = settingsBegin(); s != settingsEnd(); s++) {
    if (!s->field.present() || s->file_key == nullptr || s->bound == Bound::NONE) continue;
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
    case FieldType::F32:
      checkFileValues<float>(*s);
      break;
    default:
      ADD_FAILURE() << s->file_key << ": a bounded field of a type this test does not write";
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
