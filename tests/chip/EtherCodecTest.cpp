// The library's copy of the medium's datagram codec: exact layouts, and every malformed datagram
// refused without reading past its end.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "EtherCodec.h"

namespace {

using namespace airlume;
using Bytes = std::vector<uint8_t>;

// One valid frame for the encoder and decoder tests. The four bytes of its frequency all differ
// and its power is negative, so a swapped byte order or a lost sign changes the expected values.
AirFrame sampleFrame() {
  AirFrame f;
  f.radio = {869617999, 62500, 8, 5, 0x12, -9, 16, FRAME_CRC_ON | FRAME_INVERTED_IQ};
  f.airtime_us = 238592;
  f.len = 3;
  f.payload[0] = 0xDE, f.payload[1] = 0xAD, f.payload[2] = 0x01;
  return f;
}

TEST(EtherCodec, StationMessagesHaveTheProtocolLayout) {
  uint8_t buf[MAX_DATAGRAM];
  // The 11 bytes are a 10-byte header (four magic letters, version, type, node id with its low
  // byte first) and one body byte.
  ASSERT_EQ(encodeHello(buf, 0x01020304, ROLE_RADIO), 11u);
  EXPECT_EQ(Bytes(buf, buf + 11), (Bytes{'A', 'E', 'T', 'H', 1, 1, 0x04, 0x03, 0x02, 0x01, 0}));
  // BYE has no body, so its length is that of the header alone.
  ASSERT_EQ(encodeBye(buf, 7), 10u);
  EXPECT_EQ(buf[5], MSG_BYE);

  size_t n = encodeTx(buf, 7, sampleFrame());
  // After the header come 20 bytes of fixed fields, the last of them the payload length, and then
  // only the 3 payload bytes in use, not the whole payload array.
  ASSERT_EQ(n, 10u + 20u + 3u);
  const Bytes body(buf + 10, buf + n);
  // Multi-byte fields go low byte first: 869617999 is 0x33D5514F and is sent as 4F 51 D5 33. The
  // power is one two's complement byte, so -9 becomes 0xF7.
  EXPECT_EQ(body, (Bytes{0x4F, 0x51, 0xD5, 0x33, // 869617999 Hz
                         0x24, 0xF4, 0x00, 0x00, // 62500 Hz
                         8,    5,    0x12, 0xF7, // SF, CR, sync word, -9 dBm
                         16,   0x00, 0x05,       // preamble, flags
                         0x00, 0xA4, 0x03, 0x00, // 238592 us
                         3,    0xDE, 0xAD, 0x01}));
  AirFrame back;
  ASSERT_TRUE(decodeTx(buf, n, back));
  EXPECT_EQ(back.radio.freq_hz, 869617999u);
  EXPECT_EQ(back.radio.power_dbm, -9);
  EXPECT_EQ(back.len, 3);
}

TEST(EtherCodec, ServerMessagesRoundTrip) {
  uint8_t buf[MAX_DATAGRAM];
  RxStart s;
  // RSSI and SNR are in tenths, so -853 stands for -85.3 dBm.
  s.frame_id = 77, s.sender = 3, s.radio = sampleFrame().radio, s.airtime_us = 1234, s.rssi_x10 = -853;
  s.snr_x10 = -75, s.len = 40;
  size_t n = encodeRxStart(buf, 9, s);
  // RX_START gives the payload's length but carries none of its bytes: with len 40 the datagram is
  // still 42 bytes, 10 of header and 32 of fields.
  ASSERT_EQ(n, 42u);
  RxStart s2;
  ASSERT_TRUE(decodeRxStart(buf, n, s2));
  EXPECT_EQ(s2.frame_id, 77u);
  EXPECT_EQ(s2.sender, 3u);
  EXPECT_EQ(s2.radio.sync_word, 0x12);
  EXPECT_EQ(s2.radio.flags, FRAME_CRC_ON | FRAME_INVERTED_IQ);
  EXPECT_EQ(s2.airtime_us, 1234u);
  EXPECT_EQ(s2.rssi_x10, -853);
  EXPECT_EQ(s2.snr_x10, -75);
  EXPECT_EQ(s2.len, 40);

  RxEnd e;
  e.frame_id = 77, e.outcome = OUTCOME_CORRUPTED, e.rssi_x10 = -853, e.snr_x10 = 12, e.len = 2;
  e.payload[0] = 1, e.payload[1] = 2;
  n = encodeRxEnd(buf, 9, e);
  // The header takes 10 bytes, frame id 4, outcome 1, RSSI and SNR 2 each, length 1 and payload 2,
  // which makes 22.
  ASSERT_EQ(n, 22u);
  RxEnd e2;
  ASSERT_TRUE(decodeRxEnd(buf, n, e2));
  EXPECT_EQ(e2.outcome, OUTCOME_CORRUPTED);
  EXPECT_EQ(e2.len, 2);
  EXPECT_EQ(e2.payload[1], 2);

  // Eight different bytes make any swapped or dropped byte of the 64-bit time visible.
  n = encodeWelcome(buf, 9, 0x0102030405060708ull);
  uint64_t t = 0;
  ASSERT_TRUE(decodeWelcome(buf, n, t));
  EXPECT_EQ(t, 0x0102030405060708ull);
}

// Datagrams as any server writes them, byte by byte, not through our own encoders.
TEST(EtherCodec, ServerDatagramsAreReadFieldByField) {
  // WELCOME to node 9, server time 0x0102030405060708.
  const Bytes welcome{'A', 'E',  'T',  'H',  1,    2,    0x09, 0,    0,
                      0,   0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01};
  uint64_t t = 0;
  EtherHeader h;
  ASSERT_TRUE(decodeHeader(welcome.data(), welcome.size(), h));
  EXPECT_EQ(h.type, MSG_WELCOME);
  EXPECT_EQ(h.node, 9u);
  // The body decoders take the datagram from its first byte, header included, not from where the
  // body begins.
  ASSERT_TRUE(decodeWelcome(welcome.data(), welcome.size(), t));
  EXPECT_EQ(t, 0x0102030405060708ull);

  const Bytes start{'A',  'E',  'T',  'H',  1,    5,    0x09, 0,    0, 0, // RX_START to node 9
                    0x4D, 0,    0,    0,                                  // frame 77
                    0x03, 0,    0,    0,                                  // from node 3
                    0x4F, 0x51, 0xD5, 0x33, 0x24, 0xF4, 0x00, 0x00,       // 869617999 Hz, 62500 Hz
                    8,    5,    0x12, 0xF7, 16,   0x00, 0x05,             // SF, CR, sync, -9 dBm, 16, flags
                    0x00, 0xA4, 0x03, 0x00,                               // 238592 us
                    0xAB, 0xFC, 0xB5, 0xFF, 40};                          // -85.3 dBm, -7.5 dB, 40 bytes
  RxStart s;
  ASSERT_TRUE(decodeRxStart(start.data(), start.size(), s));
  EXPECT_EQ(s.frame_id, 77u);
  EXPECT_EQ(s.sender, 3u);
  EXPECT_EQ(s.radio.freq_hz, 869617999u);
  EXPECT_EQ(s.radio.bw_hz, 62500u);
  EXPECT_EQ(s.radio.sf, 8);
  EXPECT_EQ(s.radio.cr, 5);
  EXPECT_EQ(s.radio.sync_word, 0x12);
  EXPECT_EQ(s.radio.power_dbm, -9);
  EXPECT_EQ(s.radio.preamble, 16);
  EXPECT_EQ(s.radio.flags, FRAME_CRC_ON | FRAME_INVERTED_IQ);
  EXPECT_EQ(s.airtime_us, 238592u);
  // Bytes AB FC read as 0xFCAB, which is 64683 unsigned and -853 as a signed 16-bit value; a
  // decoder that lost the sign would fail here.
  EXPECT_EQ(s.rssi_x10, -853);
  EXPECT_EQ(s.snr_x10, -75);
  EXPECT_EQ(s.len, 40);

  const Bytes end{'A',  'E',  'T',  'H',  1, 6, 0x09, 0, 0, 0, // RX_END to node 9
                  0x4D, 0,    0,    0,                         // frame 77
                  1,                                           // corrupted
                  0xAB, 0xFC, 0x0C, 0x00,                      // -85.3 dBm, +1.2 dB
                  2,    0xDE, 0xAD};
  RxEnd e;
  ASSERT_TRUE(decodeRxEnd(end.data(), end.size(), e));
  EXPECT_EQ(e.frame_id, 77u);
  EXPECT_EQ(e.outcome, OUTCOME_CORRUPTED);
  EXPECT_EQ(e.rssi_x10, -853);
  EXPECT_EQ(e.snr_x10, 12);
  EXPECT_EQ(Bytes(e.payload, e.payload + e.len), (Bytes{0xDE, 0xAD}));
}

TEST(EtherCodec, MalformedDatagramsAreRefused) {
  uint8_t start[MAX_DATAGRAM], end[MAX_DATAGRAM];
  RxStart s;
  s.len = 10;
  const size_t start_len = encodeRxStart(start, 1, s);
  RxEnd e;
  e.len = 10;
  const size_t end_len = encodeRxEnd(end, 1, e);

  struct Case {
    const char* name;
    Bytes msg;
  };
  // Each cut hits a different length check. Nine bytes are one less than a header, the short
  // RX_START lacks its length byte, and the cut RX_END announces 10 payload bytes while only 9
  // follow.
  std::vector<Case> cases = {
      {"empty", {}},
      {"header cut", Bytes(start, start + 9)},
      {"RX_START one byte short", Bytes(start, start + start_len - 1)},
      {"RX_END payload cut", Bytes(end, end + end_len - 1)},
  };
  // This case and the next three change a single byte of a valid datagram at its full length, so a
  // length check alone cannot refuse them.
  Bytes bad_magic(start, start + start_len);
  bad_magic[0] = 'B';
  cases.push_back({"other magic", bad_magic});
  Bytes version(start, start + start_len);
  version[4] = 2;
  cases.push_back({"version 2", version});
  Bytes type(start, start + start_len);
  type[5] = 10;
  cases.push_back({"type 10", type});
  Bytes outcome(end, end + end_len);
  // Offset 14 is the outcome, behind the 10-byte header and the 4-byte frame id.
  outcome[14] = 2;
  cases.push_back({"RX_END outcome 2", outcome});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Exactly the datagram's size on the heap, so a read past it shows under the sanitizer.
    std::unique_ptr<uint8_t[]> exact(new uint8_t[c.msg.size()]);
    // An empty vector may return a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!c.msg.empty()) memcpy(exact.get(), c.msg.data(), c.msg.size());
    RxStart rs;
    RxEnd re;
    uint64_t t;
    AirFrame f;
    // Every decoder gets every case, so a datagram of another message type must be refused as
    // well. Only the return value is checked; the output objects are not read.
    EXPECT_FALSE(decodeRxStart(exact.get(), c.msg.size(), rs));
    EXPECT_FALSE(decodeRxEnd(exact.get(), c.msg.size(), re));
    EXPECT_FALSE(decodeWelcome(exact.get(), c.msg.size(), t));
    EXPECT_FALSE(decodeTx(exact.get(), c.msg.size(), f));
  }
}

} // namespace
