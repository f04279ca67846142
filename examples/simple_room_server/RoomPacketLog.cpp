// The packet log hooks: with logging on, one line per received, sent or failed packet is appended
// to the log file.

#include "MyMesh.h"

File MyMesh::openAppend(const char* fname) {
  if (_fs == nullptr) return File();
  return _fs->open(fname, "a", true);
}

void MyMesh::logRxRaw(float /*snr*/, float /*rssi*/, const uint8_t /*raw*/[], int /*len*/) {}

void MyMesh::logRx(mesh::Packet* pkt, int len, float score) {
  if (!_logging) return;
  File f = openAppend(PacketLog::FILE_NAME);
  if (!f) return;
  PacketLog::printRx(f, getLogDateTime(), pkt, len, _radio->getLastSNR(), _radio->getLastRSSI(), score);
  f.close();
}

void MyMesh::logTx(mesh::Packet* pkt, int len) {
  if (!_logging) return;
  File f = openAppend(PacketLog::FILE_NAME);
  if (!f) return;
  PacketLog::printTx(f, getLogDateTime(), pkt, len);
  f.close();
}

void MyMesh::logTxFail(mesh::Packet* pkt, int len) {
  if (!_logging) return;
  File f = openAppend(PacketLog::FILE_NAME);
  if (!f) return;
  PacketLog::printTxFail(f, getLogDateTime(), pkt, len);
  f.close();
}

const char* MyMesh::getLogDateTime() {
  PacketLog::formatDateTime(_log_stamp, sizeof(_log_stamp), getRTCClock()->getCurrentTime());
  return _log_stamp;
}

void MyMesh::eraseLogFile() {
  if (_fs != nullptr && _fs->exists(PacketLog::FILE_NAME)) _fs->remove(PacketLog::FILE_NAME);
}

void MyMesh::dumpLogFile() {
  if (_fs != nullptr) PacketLog::dump(*_fs, _console);
}
