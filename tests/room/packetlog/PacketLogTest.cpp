// Packet log lines: a UTC time stamp, the event, and the hash part only for datagrams that carry
// hashes.

#include "PacketLog.h"

#include <gtest/gtest.h>

#include <TempFs.h>

namespace {

TEST(PacketLogTest, timeStampsCoverEveryTimeFrom1970) {
  // Covers both ends of the 32-bit range, the last second of a year and the leap day of 2000, a
  // century year that has one. Day and month carry no leading zero.
  struct Case {
    uint32_t secs;
    const char* text;
  } cases[] = {
      {0, "00:00:00 - 1/1/1970 U"},           {951782400, "00:00:00 - 29/2/2000 U"},
      {946684799, "23:59:59 - 31/12/1999 U"}, {1783087509, "14:05:09 - 3/7/2026 U"},
      {1799107200, "00:00:00 - 5/1/2027 U"},  {4294967295u, "06:28:15 - 7/2/2106 U"},
  };
  for (const auto& c : cases) {
    char buf[PacketLog::STAMP_SIZE];
    PacketLog::formatDateTime(buf, sizeof(buf), c.secs);
    EXPECT_STREQ(buf, c.text) << c.secs;
  }
}

mesh::Packet packetOf(uint8_t route, uint8_t type, uint16_t payload_len) {
  mesh::Packet p;
  // The route takes the low bits of the header and the type the bits above them.
  p.header = uint8_t(route | (type << PH_TYPE_SHIFT));
  p.payload_len = payload_len;
  p.path_len = 0;
  p.payload[0] = 0xA3;
  p.payload[1] = 0x5C;
  return p;
}

TEST(PacketLogTest, linesCarryHashesOnlyForDatagramsWithTwoBytes) {
  StringPrint out;
  mesh::Packet text = packetOf(ROUTE_FLOOD, PKT_TEXT, 38);
  // Numbers are cut, not rounded: 9.75 gives 9, -71.5 gives -71 and 0.9125 gives 912 thousandths.
  // The second payload byte is printed before the first.
  PacketLog::printRx(out, "T", &text, 42, 9.75f, -71.5f, 0.9125f);
  EXPECT_EQ(out.text,
            "T: RX, len=42 (type=2, route=F, payload_len=38) SNR=9 RSSI=-71 score=912 [5C -> A3]\n");

  out.text.clear();
  // Long enough for two hashes, but its type has none to show.
  mesh::Packet advert = packetOf(ROUTE_DIRECT, PKT_ADVERT, 100);
  PacketLog::printTx(out, "T", &advert, 102);
  EXPECT_EQ(out.text, "T: TX, len=102 (type=4, route=D, payload_len=100)\n");

  out.text.clear();
  // One payload byte cannot hold both hashes, so the part is left out. A scoped direct route
  // prints D too.
  mesh::Packet short_text = packetOf(ROUTE_SCOPED_DIRECT, PKT_TEXT, 1);
  PacketLog::printTx(out, "T", &short_text, 3);
  EXPECT_EQ(out.text, "T: TX, len=3 (type=2, route=D, payload_len=1)\n");

  out.text.clear();
  // A failed send shows no hashes, even for the datagram that had them above.
  PacketLog::printTxFail(out, "T", &text, 40);
  EXPECT_EQ(out.text, "T: TX FAIL!, len=40 (type=2, route=F, payload_len=38)\n");
}

TEST(PacketLogTest, dumpCopiesTheFileAndIgnoresAMissingOne) {
  TempFs tmp;
  StringPrint out;
  PacketLog::dump(*tmp.fs, out);
  EXPECT_EQ(out.text, "");
  tmp.write(PacketLog::FILE_NAME, std::string("a\nb"));
  PacketLog::dump(*tmp.fs, out);
  EXPECT_EQ(out.text, "a\nb");
}

} // namespace
