#pragma once
// The shared interpreter of the node's one-line administration commands, typed on the console or
// sent by an administrator over the mesh. Its preferences' files are kept by a PrefsStore.

#include <FS.h>
#include <Varnholt.h>
#include <helpers/CommandTable.h>
#include <helpers/CommonCLICallbacks.h>
#include <helpers/NodePrefs.h>
#include <helpers/PrefsStore.h>
#include <helpers/RegionMap.h>
#include <helpers/SensorManager.h>

#include <cstddef>
#include <cstdint>

class ClientACL;
struct Setting;
enum class Apply : uint8_t;

class CommonCLI {
 public:
  static constexpr size_t REPLY_SIZE = 160; // the reply buffer of every caller, before a reply tag
  static constexpr const char* PREFS_FILE = PrefsStore::PREFS_FILE;
  static constexpr const char* ROOM_PREFS_FILE = PrefsStore::ROOM_PREFS_FILE;
  static constexpr const char* LEGACY_PREFS_FILE = PrefsStore::LEGACY_PREFS_FILE;
  static constexpr size_t LEGACY_PREFS_SIZE = PrefsStore::LEGACY_PREFS_SIZE;

  CommonCLI(mesh::MainBoard& board, mesh::RTCClock& rtc, SensorManager& sensors, RegionMap& region_map,
            ClientACL& acl, NodePrefs* prefs, CommonCLICallbacks* callbacks)
      : _rtc(&rtc), _prefs(prefs), _callbacks(callbacks), _board(&board), _sensors(&sensors),
        _region_map(&region_map), _acl(&acl), _store(*prefs) {}

  // Runs one command line (NUL-terminated, changed in place) and writes at most reply_size bytes of
  // reply, terminator included; an empty reply means nothing to report. sender_timestamp is 0 for
  // the local console, else the timestamp of the administrator's message.
  void handleCommand(uint32_t sender_timestamp, char* command, char* reply, size_t reply_size);

  // The command line as a log may show it, cut to out_size: a command that carries a secret (the
  // admin password command, a set of a key the settings table marks secret) shows only its command and
  // key, followed by " ...". So does a set of a key the table does not know, which may be a secret
  // one mistyped.
  static void logForm(const char* command, char* out, size_t out_size);

  mesh::RTCClock* getRTCClock() { return _rtc; }
  // The node's advert app data: node type, name and the location chosen by the preferences.
  uint8_t buildAdvertData(uint8_t node_type, uint8_t* app_data);

  using FileState = PrefsStore::FileState;
  using PrefsLoad = PrefsStore::Load;
  static constexpr const char* ASIDE_SUFFIX = PrefsStore::ASIDE_SUFFIX;
  static constexpr size_t MAX_PREFS_FILE_SIZE = PrefsStore::MAX_PREFS_FILE_SIZE;

  // The preferences store's operations on the given file system (PrefsStore::load, save, saveRoom).
  PrefsLoad loadPrefs(fs::FS* fs);
  bool saveRoomPrefs(fs::FS* fs);
  bool savePrefs(fs::FS* fs);
  // The save used by commands: turns off a value below its range where its row says so (the advert
  // interval below one hour), then asks the node;
  // false when the preferences could not be written.
  bool savePrefs();
  // The reply of a command whose change could not be saved: "Err - save failed: " and the file.
  static void saveFailedReply(char* reply, size_t reply_size, const char* file);
  // PrefsStore::readLegacy: the legacy fixed binary record, read with its own limits.
  void loadPrefsInt(fs::FS* fs, const char* filename);

  // The interpreter's commands, in matching order, and how many there are.
  static const CommandRow<CommonCLI>* commands(size_t& count);

  void handleSetCmd(uint32_t sender_timestamp, char* command, char* reply, size_t reply_size);
  void handleGetCmd(uint32_t sender_timestamp, char* command, char* reply, size_t reply_size);
  // The settings list: how many keys a sender (local or not) may set, and the line of the index-th
  // of them: its key, the values it takes and its value now, as get shows it (secrets are not shown).
  static int settingCount(bool local);
  void formatSettingLine(int index, bool local, char* out, size_t size);
  void handleRegionCmd(char* command, char* reply, size_t reply_size);

 private:
  // What get shows for the row: "> " and its value, or the row's own text.
  void formatSettingValue(const Setting& row, char* reply, size_t reply_size);
  // The region sub-commands, matched on the second word.
  static const CommandRow<CommonCLI>* regionCommands(size_t& count);
  void handleRegionFlood(CommandCall& call, bool allow);
  void handleRegionGet(CommandCall& call);
  void handleRegionHome(CommandCall& call);
  void handleRegionDefault(CommandCall& call);
  void handleRegionPut(CommandCall& call);
  void handleRegionRemove(CommandCall& call);
  void handleRegionList(CommandCall& call);
  void handleClockSync(CommandCall& call);
  void handleStartOta(CommandCall& call);
  void handleTime(CommandCall& call);
  void handlePassword(CommandCall& call);
  void handlePowersavingOff(CommandCall& call);
  void handleSensorList(const char* command, char* reply, size_t reply_size);
  void handleNeighborRemove(const char* hex, char* reply, size_t reply_size);
  void handleTempRadio(const char* args, char* reply, size_t reply_size);
  void handleSensorSet(const char* args, char* reply, size_t reply_size);
  // The set and get commands of the settings table's rows.
  bool storeSetting(const Setting& row, const char* value, char* reply, size_t reply_size);
  bool applySetting(Apply apply, const char** failed_file);
  void handleSetCustom(const Setting& row, const char* value, char* reply, size_t reply_size);
  void handleGetCustom(const Setting& row, char* reply, size_t reply_size);
  void handleSetPrivateKey(const char* hex, char* reply, size_t reply_size);
  void handleSetRadio(const Setting& row, const char* args, char* reply, size_t reply_size);
  void handleSetFemGain(bool lna, const char* value, char* reply, size_t reply_size);
  void handleSetAdcMultiplier(const char* value, char* reply, size_t reply_size);
  // Copies argument text into tmp, cut to fit.
  char* copyToTmp(const char* text);

  mesh::RTCClock* _rtc;
  NodePrefs* _prefs;
  CommonCLICallbacks* _callbacks;
  mesh::MainBoard* _board;
  SensorManager* _sensors;
  RegionMap* _region_map;
  ClientACL* _acl; // held for the node; no command here uses it
  PrefsStore _store;
  char tmp[132];
};

// One segment of "region def": a name, optionally '|' or ',' and a jump target.
bool processRegionDefSegment(RegionMap* map, char* tok, RegionEntry** cursor, char* reply, size_t reply_size);
