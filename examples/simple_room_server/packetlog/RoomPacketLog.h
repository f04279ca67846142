#pragma once
// The node's packet log: while it is on, one line per received, sent or failed packet is appended to
// "/packet_log"; the operator reads it out or erases it.

#include <FS.h>
#include <Packet.h>
#include <Print.h>

#include <cstdint>

#include "PacketLog.h"

class RoomPacketLog {
 public:
  // The file system of the log; nothing is written without one.
  void setFileSystem(fs::FS* fs) { _fs = fs; }
  void setOn(bool on) { _on = on; }
  bool isOn() const { return _on; }

  // The time stamp of a line written at utc_secs; valid until the next call.
  const char* stamp(uint32_t utc_secs);

  void logRx(uint32_t utc_secs, const mesh::Packet* pkt, int len, float snr, float rssi, float score);
  void logTx(uint32_t utc_secs, const mesh::Packet* pkt, int len);
  void logTxFail(uint32_t utc_secs, const mesh::Packet* pkt, int len);

  void erase();
  // Copies the log to out.
  void dump(Print& out);

 private:
  // The log file opened for appending, created when missing.
  File openAppend();

  fs::FS* _fs = nullptr;
  bool _on = false;
  char _stamp[PacketLog::STAMP_SIZE] = {};
};
