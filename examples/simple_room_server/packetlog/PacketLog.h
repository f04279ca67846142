#pragma once
// The lines of the packet log: one per received, sent or failed packet, each starting with a
// UTC time stamp.

#include <FS.h>
#include <Packet.h>
#include <Print.h>

#include <cstddef>
#include <cstdint>

class PacketLog {
 public:
  static constexpr const char* FILE_NAME = "/packet_log";
  static constexpr size_t STAMP_SIZE = 32;

  // "hh:mm:ss - d/m/yyyy U" for seconds since 1970.
  static void formatDateTime(char* dest, size_t len, uint32_t secs);

  static void printRx(Print& out, const char* stamp, const mesh::Packet* pkt, int len, float snr, float rssi,
                      float score);
  static void printTx(Print& out, const char* stamp, const mesh::Packet* pkt, int len);
  static void printTxFail(Print& out, const char* stamp, const mesh::Packet* pkt, int len);

  // Copies the log file to out; nothing when there is none.
  static void dump(fs::FS& fs, Print& out);
};
