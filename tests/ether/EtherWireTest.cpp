// Every message encodes to the exact bytes of the protocol, decodes back, and a decoder refuses a
// datagram of the wrong length.

#include "EtherWire.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

using namespace ether;

namespace {

std::string hex(const uint8_t* b, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; i++) {
    s += digits[b[i] >> 4];
    s += digits[b[i] & 15];
  }
  return s;
}

const RadioParams PARAMS{869'525'000, 62'500, 8, 5, 0x12, -9, 32, FRAME_CRC_ON | FRAME_INVERTED_IQ};

Frame frameWith(uint32_t airtime, const char* payload) {
  Frame f;
  f.params = PARAMS;
  f.airtime_us = airtime;
  f.payload_len = uint8_t(strlen(payload));
  memcpy(f.payload, payload, f.payload_len);
  return f;
}

struct WireCase {
  const char* name;
  std::function<size_t(uint8_t*)> encode;
  std::function<bool(const uint8_t*, size_t)> decodeAndCheck;
  const char* expect_hex;
};

void PrintTo(const WireCase& c, std::ostream* os) {
  *os << c.name;
}

} // namespace

class EtherWireTest : public ::testing::TestWithParam<WireCase> {};

TEST_P(EtherWireTest, encodesExactBytesAndDecodesBack) {
  const WireCase& c = GetParam();
  uint8_t buf[MAX_MESSAGE_SIZE];
  size_t n = c.encode(buf);
  ASSERT_LE(n, MAX_MESSAGE_SIZE);
  EXPECT_EQ(hex(buf, n), c.expect_hex);

  Header h;
  ASSERT_TRUE(decodeHeader(buf, n, h));
  EXPECT_TRUE(c.decodeAndCheck(buf, n));
  uint8_t longer[MAX_MESSAGE_SIZE + 1];
  memcpy(longer, buf, n);
  longer[n] = 0;
  EXPECT_FALSE(c.decodeAndCheck(longer, n + 1)) << "one byte too many";
  if (n > HEADER_SIZE) {
    EXPECT_FALSE(c.decodeAndCheck(buf, n - 1)) << "one byte short";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Ether, EtherWireTest,
    ::testing::Values(
        WireCase{"hello", [](uint8_t* b) { return encodeHello(b, 0x01020304, ROLE_MONITOR); },
                 [](const uint8_t* b, size_t n) {
                   uint8_t role = 0;
                   return decodeHello(b, n, role) && role == ROLE_MONITOR;
                 },
                 "4145544801010403020101"},
        WireCase{"welcome", [](uint8_t* b) { return encodeWelcome(b, 7, 0x0102030405060708ull); },
                 [](const uint8_t* b, size_t n) {
                   uint64_t t = 0;
                   return decodeWelcome(b, n, t) && t == 0x0102030405060708ull;
                 },
                 "414554480102070000000807060504030201"},
        WireCase{"bye", [](uint8_t* b) { return encodeBye(b, 0xA0B0C0D0); },
                 [](const uint8_t*, size_t n) { return n == BYE_SIZE; }, "414554480103d0c0b0a0"},
        WireCase{"tx", [](uint8_t* b) { return encodeTx(b, 5, frameWith(238'592, "hi!")); },
                 [](const uint8_t* b, size_t n) {
                   Frame f;
                   return decodeTx(b, n, f) && f.airtime_us == 238'592 && f.params.power_dbm == -9 &&
                          f.params.preamble_symbols == 32 && f.payload_len == 3 && f.payload[2] == '!';
                 },
                 "4145544801040500000008e6d33324f40000080512f720000500a4030003686921"},
        WireCase{"rx start",
                 [](uint8_t* b) {
                   RxStart m;
                   m.frame_id = 0x11223344;
                   m.sender_id = 5;
                   m.params = PARAMS;
                   m.airtime_us = 238'592;
                   m.rssi_x10 = -705;
                   m.snr_x10 = -25;
                   m.payload_len = 20;
                   return encodeRxStart(b, 3, m);
                 },
                 [](const uint8_t* b, size_t n) {
                   RxStart m;
                   return decodeRxStart(b, n, m) && m.frame_id == 0x11223344 && m.sender_id == 5 &&
                          m.params.frequency_hz == 869'525'000 && m.rssi_x10 == -705 && m.snr_x10 == -25 &&
                          m.payload_len == 20;
                 },
                 "41455448010503000000443322110500000008e6d33324f40000080512f720000500a403003ffde7ff14"},
        WireCase{"rx end",
                 [](uint8_t* b) {
                   RxEnd m;
                   m.frame_id = 9;
                   m.outcome = OUTCOME_CORRUPTED;
                   m.rssi_x10 = -1000;
                   m.snr_x10 = 75;
                   m.payload_len = 2;
                   m.payload[0] = 'a';
                   m.payload[1] = 'b';
                   return encodeRxEnd(b, 3, m);
                 },
                 [](const uint8_t* b, size_t n) {
                   RxEnd m;
                   return decodeRxEnd(b, n, m) && m.frame_id == 9 && m.outcome == OUTCOME_CORRUPTED &&
                          m.rssi_x10 == -1000 && m.snr_x10 == 75 && m.payload_len == 2 && m.payload[1] == 'b';
                 },
                 "41455448010603000000090000000118fc4b00026162"},
        WireCase{
            "tap tx",
            [](uint8_t* b) {
              TapTx m;
              m.time_us = 1234567890123ull;
              m.frame_id = 42;
              m.frame = frameWith(1000, "xyz");
              return encodeTapTx(b, 5, m);
            },
            [](const uint8_t* b, size_t n) {
              TapTx m;
              return decodeTapTx(b, n, m) && m.time_us == 1234567890123ull && m.frame_id == 42 &&
                     m.frame.payload_len == 3 && m.frame.params.sync_word == 0x12;
            },
            "41455448010705000000cb04fb711f0100002a00000008e6d33324f40000080512f7200005e80300000378797a"},
        WireCase{"tap rx",
                 [](uint8_t* b) {
                   TapRx m{1234567890123ull, 42, 3, OUTCOME_MISSED_TRANSMITTING, -1200, -55};
                   return encodeTapRx(b, 9, m);
                 },
                 [](const uint8_t* b, size_t n) {
                   TapRx m;
                   return decodeTapRx(b, n, m) && m.receiver_id == 3 &&
                          m.outcome == OUTCOME_MISSED_TRANSMITTING && m.rssi_x10 == -1200 && m.snr_x10 == -55;
                 },
                 "41455448010809000000cb04fb711f0100002a000000030000000250fbc9ff"},
        WireCase{"link",
                 [](uint8_t* b) {
                   LinkChange m{1, 2, LINK_BOTH_DIRECTIONS | LINK_REMOVE, -705, 80, 250};
                   return encodeLink(b, 0, m);
                 },
                 [](const uint8_t* b, size_t n) {
                   LinkChange m;
                   return decodeLink(b, n, m) && m.a == 1 && m.b == 2 && m.flags == 3 && m.rssi_x10 == -705 &&
                          m.snr_x10 == 80 && m.loss_permille == 250;
                 },
                 "414554480109000000000100000002000000033ffd5000fa00"},
        WireCase{"late",
                 [](uint8_t* b) {
                   LateReport m{1234567890123ull, 300000, 12, 5000, 70000, 3};
                   return encodeLate(b, 9, m);
                 },
                 [](const uint8_t* b, size_t n) {
                   LateReport m;
                   return decodeLate(b, n, m) && m.receptions == 300000 && m.late == 12 &&
                          m.threshold_us == 5000 && m.largest_us == 70000 && m.dropped == 3;
                 },
                 "41455448010a09000000cb04fb711f010000e0930400000000000c0000000000000088130000701101000300000"
                 "000000000"}),
    [](const auto& info) {
      std::string s = info.param.name;
      for (char& ch : s)
        if (ch == ' ') ch = '_';
      return s;
    });

TEST(EtherWire, headerRefusesShortForeignAndUnknownDatagrams) {
  uint8_t b[MAX_MESSAGE_SIZE];
  size_t n = encodeBye(b, 1);
  Header h;
  ASSERT_TRUE(decodeHeader(b, n, h));
  EXPECT_FALSE(decodeHeader(b, n - 1, h));
  for (auto [at, value] : {std::pair<int, uint8_t>{0, 'a'}, {3, 'h'}, {4, 0}, {4, 2}, {5, 0}, {5, 11}}) {
    uint8_t c[BYE_SIZE];
    memcpy(c, b, n);
    c[at] = value;
    EXPECT_FALSE(decodeHeader(c, n, h)) << "byte " << at << " = " << int(value);
  }
}

TEST(EtherWire, fullPayloadFitsTheLargestMessage) {
  TapTx m;
  m.frame = frameWith(1, "");
  m.frame.payload_len = MAX_PAYLOAD;
  uint8_t b[MAX_MESSAGE_SIZE];
  EXPECT_EQ(encodeTapTx(b, 1, m), MAX_MESSAGE_SIZE);
  TapTx back;
  EXPECT_TRUE(decodeTapTx(b, MAX_MESSAGE_SIZE, back));
  EXPECT_EQ(back.frame.payload_len, MAX_PAYLOAD);
}
