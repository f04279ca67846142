#pragma once
// What the command interpreter needs from the node it administers. Reply writers get the room left
// in the caller's reply buffer and never write beyond it.

#include <Identity.h>

#include <cstddef>
#include <cstdint>

struct RegionEntry;

class CommonCLICallbacks {
 public:
  virtual ~CommonCLICallbacks() = default;

  // Writes the preferences to storage now; false when they could not be written.
  virtual bool savePrefs() = 0;
  // A setting kept in "/room_prefs.json" changed: the node writes that file; false when it could not.
  virtual bool saveRoomPrefs() { return true; }
  // posts.persist or posts.maxage changed: the node brings its posts file in line with them. Null
  // when done, else the name of the file that could not be brought in line.
  virtual const char* applyRoomPostSettings() { return nullptr; }
  virtual const char* getFirmwareVer() = 0;
  virtual const char* getBuildDate() = 0;
  virtual const char* getRole() = 0;
  // Erases every stored file; true on success.
  virtual bool formatFileSystem() = 0;
  virtual void sendSelfAdvertisement(int delay_millis, bool flood) = 0;
  // Re-arm the advert timers from the intervals in the preferences.
  virtual void updateAdvertTimer() = 0;
  virtual void updateFloodAdvertTimer() = 0;
  // The packet log.
  virtual void setLoggingOn(bool enable) = 0;
  virtual void eraseLogFile() = 0;
  virtual void dumpLogFile() = 0;
  // Applies a transmit power to the radio now.
  virtual void setTxPower(int8_t power_dbm) = 0;
  virtual void formatNeighborsReply(char* reply, size_t max_len) = 0;
  virtual void removeNeighbor(const uint8_t* /*key_prefix*/, int /*prefix_len*/) {}
  virtual void formatStatsReply(char* reply, size_t max_len) = 0;
  virtual void formatRadioStatsReply(char* reply, size_t max_len) = 0;
  virtual void formatPacketStatsReply(char* reply, size_t max_len) = 0;
  virtual mesh::LocalIdentity& getSelfId() = 0;
  // Stores an identity to be used from the next start; true when it was written completely.
  virtual bool saveIdentity(const mesh::LocalIdentity& new_id) = 0;
  virtual void clearStats() = 0;
  // Switches the radio to these parameters for a limited time.
  virtual void applyTempRadioParams(float freq, float bw, uint8_t sf, uint8_t cr, int timeout_mins) = 0;
  // Enters the multi-line region load.
  virtual void startRegionsLoad() {}
  // Writes the region table to storage; true on success.
  virtual bool saveRegions() { return false; }
  // The default flood scope changed (null: none).
  virtual void onDefaultRegionChanged(const RegionEntry* /*region*/) {}
  virtual void setBridgeState(bool /*enable*/) {}
  virtual void restartBridge() {}
  // True when the radio accepted the receiver boosted-gain mode.
  virtual bool setRxBoostedGain(bool /*enable*/) { return false; }
};
