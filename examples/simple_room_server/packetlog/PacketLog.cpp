/*
 * Turns packets into single text lines on a Print and copies the log file back out. Each line is
 * the caller's stamp, then the kind and the packet's fields; received and sent lines share an
 * ending that adds the two hashes where the payload has them. No state is kept between calls.
 */
#include "PacketLog.h"

#include <helpers/UtcDateTime.h>

#include <cstdio>

namespace {

const char* routeLetter(const mesh::Packet* pkt) {
  return pkt->isRouteDirect() ? "D" : "F";
}

// Datagrams carry their destination and source hash in the first two payload bytes.
bool hasHashes(const mesh::Packet* pkt) {
  switch (pkt->getPayloadType()) {
  case PKT_PATH:
  case PKT_REQUEST:
  case PKT_RESPONSE:
  case PKT_TEXT:
    // Two bytes are required because printEnding reads payload[0] and payload[1] once this returns
    // true.
    return pkt->payload_len >= 2;
  default:
    return false;
  }
}

void printEnding(Print& out, const mesh::Packet* pkt) {
  if (hasHashes(pkt)) {
    // Source first: a payload starting A1 3C prints as [3C -> A1].
    out.printf(" [%02X -> %02X]\n", pkt->payload[1], pkt->payload[0]);
  } else {
    out.print("\n");
  }
}

} // namespace

void PacketLog::formatDateTime(char* dest, size_t len, uint32_t secs) {
  UtcDateTime c = toUtcDateTime(secs);
  snprintf(dest, len, "%02d:%02d:%02d - %d/%d/%d U", c.hour, c.minute, c.second, c.day, c.month, c.year);
}

void PacketLog::printRx(Print& out, const char* stamp, const mesh::Packet* pkt, int len, float snr,
                        float rssi, float score) {
  out.print(stamp);
  // The casts drop the fraction: an SNR of -7.75 prints as -7, a score of 0.625 as 625.
  out.printf(": RX, len=%d (type=%d, route=%s, payload_len=%d) SNR=%d RSSI=%d score=%d", len,
             pkt->getPayloadType(), routeLetter(pkt), pkt->payload_len, int(snr), int(rssi),
             int(score * 1000));
  printEnding(out, pkt);
}

void PacketLog::printTx(Print& out, const char* stamp, const mesh::Packet* pkt, int len) {
  out.print(stamp);
  out.printf(": TX, len=%d (type=%d, route=%s, payload_len=%d)", len, pkt->getPayloadType(), routeLetter(pkt),
             pkt->payload_len);
  printEnding(out, pkt);
}

void PacketLog::printTxFail(Print& out, const char* stamp, const mesh::Packet* pkt, int len) {
  out.print(stamp);
  out.printf(": TX FAIL!, len=%d (type=%d, route=%s, payload_len=%d)\n", len, pkt->getPayloadType(),
             routeLetter(pkt), pkt->payload_len);
}

void PacketLog::dump(fs::FS& fs, Print& out) {
  if (!fs.exists(FILE_NAME)) return;
  File f = fs.open(FILE_NAME, "r");
  if (!f) return;
  while (f.available() > 0) {
    int c = f.read();
    // A failed read ends the copy, so its negative result is not written as a byte.
    if (c < 0) break;
    out.write(uint8_t(c));
  }
  f.close();
}
