/*
 * Appends one line per logged packet, opening and closing the file around each, so no handle is
 * held between lines. Stamps share one buffer in the object, so a stamp must be used before the
 * next is made. Reading out and erasing work whether logging is on or off.
 */
#include "RoomPacketLog.h"

File RoomPacketLog::openAppend() {
  // An empty File tests false, so the log methods drop the line.
  if (_fs == nullptr) return File();
  return _fs->open(PacketLog::FILE_NAME, "a", true);
}

const char* RoomPacketLog::stamp(uint32_t utc_secs) {
  PacketLog::formatDateTime(_stamp, sizeof(_stamp), utc_secs);
  return _stamp;
}

void RoomPacketLog::logRx(uint32_t utc_secs, const mesh::Packet* pkt, int len, float snr, float rssi,
                          float score) {
  if (!_on) return;
  File f = openAppend();
  if (!f) return;
  PacketLog::printRx(f, stamp(utc_secs), pkt, len, snr, rssi, score);
  f.close();
}

void RoomPacketLog::logTx(uint32_t utc_secs, const mesh::Packet* pkt, int len) {
  if (!_on) return;
  File f = openAppend();
  if (!f) return;
  PacketLog::printTx(f, stamp(utc_secs), pkt, len);
  f.close();
}

void RoomPacketLog::logTxFail(uint32_t utc_secs, const mesh::Packet* pkt, int len) {
  if (!_on) return;
  File f = openAppend();
  if (!f) return;
  PacketLog::printTxFail(f, stamp(utc_secs), pkt, len);
  f.close();
}

void RoomPacketLog::erase() {
  if (_fs != nullptr && _fs->exists(PacketLog::FILE_NAME)) _fs->remove(PacketLog::FILE_NAME);
}

void RoomPacketLog::dump(Print& out) {
  if (_fs != nullptr) PacketLog::dump(*_fs, out);
}
