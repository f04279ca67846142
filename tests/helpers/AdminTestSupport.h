/*
 * Stands in for the board, clock, sensors and node around the command interpreter, so that a test
 * can set conditions first and read back afterwards what was asked. Input text, the time and the
 * named settings are plain state that the test fills in. Requests are counted or copied into
 * public fields, and boolean switches choose whether a request reports success. Nothing resets
 * these records, so counts add up for as long as one object lives.
 */
#pragma once
// Fakes shared by the administration tests: a scratch file tree, text streams, a wall clock the
// test sets, a board and a node that record what the interpreter asks of them.

#include <BuildInfo.h>
#include <FS.h>
#include <Identity.h>
#include <Stream.h>
#include <Varnholt.h>
#include <helpers/CommonCLICallbacks.h>
#include <helpers/TxtDataHelpers.h>
#include <helpers/RegionMap.h>
#include <helpers/SensorManager.h>

#include <TempFs.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// The whole preferences document of an unchanged node, as the commands' save writes it.
inline std::string defaultPrefsDocument() {
  // The passwords come from build macros, so the text follows a build that overrides them. The
  // other values are written out, so a changed default, key order or number of decimals must be
  // repeated here. Wrapping the first piece in std::string makes + join text, since two plain
  // literals cannot be added.
  return std::string("{name:\"Room\",pass:\"") + VARNHOLT_DEFAULT_ADMIN_PASSWORD + "\",guest:\"" +
         VARNHOLT_DEFAULT_GUEST_PASSWORD +
         "\",owner:\"\",adv_int:0,f_adv_int:47,lat:0,lon:0,radio:{freq:869.6180,bw:62.5000,"
         "sf:8,cr:5,cad:0,int_thr:0,rxgain:1,fem_rxgain:1,fem_txgain:0,tx:22,af:1.0000,"
         "rxdelay:0,f_txdelay:0.5000,d_txdelay:0.2000,agc_int:0,hash_mode:0,multi_ack:0},"
         "bridge:{en:0,delay:0,src:0,baud:0,ch:0,secret:\"\"},gps:{en:0,int:0,adv_loc:2},"
         "repeat:{disable:1,f_max:64,f_max_uns:64,f_max_adv:8,loop:0},room:{rd_only:0},"
         "power:{adc_mult:0,pwr_sav_en:0}}";
}

// Reads a fixed text.
class StringStream : public Stream {
 public:
  explicit StringStream(std::string s) : _s(std::move(s)) {}
  // The subtraction cannot wrap: _pos only advances in read(), and only while it is below the
  // size.
  int available() override { return static_cast<int>(_s.size() - _pos); }
  // The cast keeps a byte of 0xFF apart from the end of the text: it reads as 255, while -1 means
  // nothing is left.
  int read() override { return _pos < _s.size() ? static_cast<uint8_t>(_s[_pos++]) : -1; }
  int peek() override { return _pos < _s.size() ? static_cast<uint8_t>(_s[_pos]) : -1; }
  // Returning 0 reports that nothing was written. The using line after it keeps Print's other
  // write overloads visible, which this override would hide.
  size_t write(uint8_t) override { return 0; }
  using Print::write;

 private:
  std::string _s;
  size_t _pos = 0;
};

class TestRTC : public mesh::RTCClock {
 public:
  uint32_t now = 1735895100; // 3 January 2025, 09:05:00 UTC
  // Time stands still between calls, so replies that print the time can be compared exactly.
  // Setting it accepts earlier times too, so any refusal to go backwards comes from the caller.
  uint32_t getCurrentTime() override { return now; }
  void setCurrentTime(uint32_t t) override { now = t; }
};

class TestBoard : public mesh::MainBoard {
 public:
  uint16_t getBattMilliVolts() override { return 4200; }
  const char* getManufacturerName() const override { return "Test Board"; }
  // Only counts, so control returns to the caller and a test can go on checking the same object
  // after a reboot.
  void reboot() override { reboots++; }
  void powerOff() override { power_offs++; }
  void idle(uint32_t) override {}
  uint8_t getStartupReason() const override { return 0; }
  bool setAdcMultiplier(float m) override {
    // An unsupported board refuses and keeps the old multiplier, unlike the amplifier setters
    // below, which store the value even when they report failure.
    if (!adc_supported) return false;
    adc = m;
    return true;
  }
  float getAdcMultiplier() const override { return adc; }
  bool canControlLoRaFemLna() const override { return fem_supported; }
  bool setLoRaFemLnaEnabled(bool on) override {
    lna = on;
    // The answer depends on fem_applies alone. fem_supported is not consulted here, so a caller
    // has to ask canControlLoRaFemLna() first.
    return fem_applies;
  }
  bool isLoRaFemLnaEnabled() const override { return lna; }
  bool canControlLoRaFemPaGain() const override { return fem_supported; }
  bool setLoRaFemPaGainEnabled(bool on) override {
    pa = on;
    return fem_applies;
  }
  bool isLoRaFemPaGainEnabled() const override { return pa; }

  int reboots = 0;
  int power_offs = 0;
  bool adc_supported = false;
  float adc = 0;
  bool fem_supported = false;
  bool fem_applies = true;
  bool lna = false;
  bool pa = false;
};

// A node that records what the interpreter asked of it.
class TestCallbacks : public CommonCLICallbacks {
 public:
  bool savePrefs() override {
    // Counted before the outcome is chosen, so a failed save still shows as an attempt.
    prefs_saves++;
    return prefs_save_ok;
  }
  const char* getFirmwareVer() override { return "v1.17.1"; }
  const char* getBuildDate() override { return "14 Aug 2026"; }
  const char* getRole() override { return "room_server"; }
  bool formatFileSystem() override {
    formats++;
    return format_ok;
  }
  void sendSelfAdvertisement(int delay_millis, bool flood) override {
    adverts.push_back({delay_millis, flood});
  }
  void updateAdvertTimer() override { advert_timer_updates++; }
  void updateFloodAdvertTimer() override { flood_timer_updates++; }
  void setLoggingOn(bool on) override { logging = on ? 1 : 0; }
  void eraseLogFile() override { log_erases++; }
  void dumpLogFile() override { log_dumps++; }
  void setTxPower(int8_t dbm) override { tx_power = dbm; }
  void formatNeighborsReply(char* reply, size_t max_len) override {
    snprintf(reply, max_len, "not supported");
  }
  void removeNeighbor(const uint8_t* prefix, int len) override {
    // Copies the bytes, so the record outlives the caller's buffer.
    removed_prefix.assign(prefix, prefix + len);
  }
  // Each of the three stats writers has its own letter, so the reply shows which one ran.
  void formatStatsReply(char* reply, size_t max_len) override { fill(reply, max_len, 'c'); }
  void formatRadioStatsReply(char* reply, size_t max_len) override { fill(reply, max_len, 'r'); }
  void formatPacketStatsReply(char* reply, size_t max_len) override { fill(reply, max_len, 'p'); }
  mesh::LocalIdentity& getSelfId() override { return self_id; }
  bool saveIdentity(const mesh::LocalIdentity& id) override {
    saved_ids.push_back(id);
    return identity_save_ok;
  }
  void clearStats() override { stats_clears++; }
  void applyTempRadioParams(float freq, float bw, uint8_t sf, uint8_t cr, int mins) override {
    temp_radio = {freq, bw, sf, cr, mins};
    temp_radio_calls++;
  }
  bool saveRoomPrefs() override { return room_prefs_save_ok; }
  // A null result means success; otherwise the text names the file that failed.
  const char* applyRoomPostSettings() override { return posts_file_ok ? nullptr : "/posts"; }
  void startRegionsLoad() override { region_loads++; }
  bool saveRegions() override {
    region_saves++;
    return regions_save_ok;
  }
  void onDefaultRegionChanged(const RegionEntry* r) override {
    default_changes++;
    // Keeps the pointer and not a copy, so it may be read only while that region entry still
    // exists.
    default_region = r;
  }
  bool setRxBoostedGain(bool on) override {
    boosted_gain = on ? 1 : 0;
    return boosted_gain_ok;
  }

  // Stats writers fill the whole room they are given, to show it is respected.
  static void fill(char* reply, size_t max_len, char c) {
    // With no room, max_len - 1 would wrap to a huge size. Otherwise one byte is kept for the
    // terminator: a room of 160 gives 159 letters.
    if (max_len == 0) return;
    memset(reply, c, max_len - 1);
    reply[max_len - 1] = 0;
  }

  struct Advert {
    int delay;
    bool flood;
  };
  struct TempRadio {
    float freq, bw;
    int sf, cr, mins;
  };
  mesh::LocalIdentity self_id;
  std::vector<mesh::LocalIdentity> saved_ids;
  std::vector<Advert> adverts;
  std::vector<uint8_t> removed_prefix;
  TempRadio temp_radio{};
  int prefs_saves = 0, formats = 0, advert_timer_updates = 0, flood_timer_updates = 0;
  // A logging value of -1 means setLoggingOn was not called, since that stores only 0 or 1.
  // boosted_gain below works the same way.
  int logging = -1, log_erases = 0, log_dumps = 0, tx_power = -128, stats_clears = 0;
  // false: every save of that file fails, as on a full disk
  bool prefs_save_ok = true, room_prefs_save_ok = true, posts_file_ok = true;
  int temp_radio_calls = 0, region_loads = 0, region_saves = 0, default_changes = 0, boosted_gain = -1;
  // Null before any change as well as after a change to no region; default_changes tells the two
  // apart.
  const RegionEntry* default_region = nullptr;
  bool format_ok = true, identity_save_ok = true, regions_save_ok = true, boosted_gain_ok = true;
};

// Named settings held in a table.
class TestSensors : public SensorManager {
 public:
  std::vector<std::pair<std::string, std::string>> settings;
  int getNumSettings() const override { return static_cast<int>(settings.size()); }
  // The index is not checked, so it must be below getNumSettings(). The pointer leads into the
  // stored string and may dangle once settings changes.
  const char* getSettingName(int i) const override { return settings[i].first.c_str(); }
  const char* getSettingValue(int i) const override { return settings[i].second.c_str(); }
  bool setSettingValue(const char* name, const char* value) override {
    for (auto& s : settings) {
      if (s.first == name) {
        s.second = value;
        return true;
      }
    }
    // An unknown name is refused and not added, so a test must put a setting in the table before a
    // command can change it.
    return false;
  }
};
