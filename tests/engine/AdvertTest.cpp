// Adverts: a signed advert is delivered with its app data and relayed; a forged one is refused and
// not relayed; a node ignores its own advert heard back; only the first 32 bytes of app data count.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

#include <helpers/AdvertDataHelpers.h>

#include "TestNode.h"

namespace {

// Three nodes and a bare radio share one simulated air. Each test either links radios and sends
// through a node, or hands a finished frame straight to one radio with deliver(), which lets it
// alter bytes that a node would have sent untouched.
class AdvertOnAir : public sim::SimAirTest {
 protected:
  TestNode a{air, 0xA1, "a"}, b{air, 0xB2, "b"}, c{air, 0xC3, "c"};
  sim::SimRadio& forger = air.addRadio();
};

// The chain puts b between a and c, so c's copy depends on b relaying. Both receivers must end up
// with exactly one advert.
TEST_F(AdvertOnAir, aSignedAdvertIsDeliveredAndRelayed) {
  air.chain({&a.radio, &b.radio, &c.radio});
  b.forward = true;
  // The clock is set before createAdvert, because the packet carries the time at which it was
  // built.
  a.rtc.setCurrentTime(1712345678);
  uint8_t app[MAX_ADVERT_DATA_SIZE];
  uint8_t app_len = AdvertDataBuilder(ADV_TYPE_ROOM, "Room", 1.0, -1.0).encodeTo(app);
  a.sendFlood(a.createAdvert(a.self_id, app, app_len), 0, 1);
  air.run(5000);

  for (TestNode* n : {&b, &c}) {
    ASSERT_EQ(n->adverts.size(), 1u);
    EXPECT_TRUE(n->adverts[0].id.matches(a.self_id));
    EXPECT_EQ(n->adverts[0].timestamp, 1712345678u);
    AdvertDataParser parsed(n->adverts[0].app_data.data(),
                            static_cast<uint8_t>(n->adverts[0].app_data.size()));
    EXPECT_TRUE(parsed.isValid());
    EXPECT_STREQ(parsed.getName(), "Room");
    // Positions travel as whole millionths of a degree: 1.0 becomes 1000000.
    EXPECT_EQ(parsed.getIntLat(), 1000000);
    EXPECT_EQ(parsed.getIntLon(), -1000000);
  }
  EXPECT_EQ(b.radio.sent().size(), 1u);
  EXPECT_TRUE(a.adverts.empty()); // its own, heard back from b
}

// Each round flips one bit in a different part of the signed advert. The app data case turns 'B'
// (0x42) into 'b' (0x62), which is still a well-formed name, so only the signature check can
// refuse it.
TEST_F(AdvertOnAir, aForgedAdvertIsRefusedAndNotRelayed) {
  air.link(forger, b.radio);
  b.forward = true;
  const uint8_t app[4] = {0x83, 'B', 'o', 'b'};
  mesh::Packet* genuine = a.createAdvert(a.self_id, app, sizeof(app));
  struct Forgery {
    const char* what;
    int offset; // byte of the payload changed
  } forgeries[] = {{"key", 5}, {"timestamp", 33}, {"signature", 40}, {"app data", 101}};
  for (const Forgery& f : forgeries) {
    // A fresh copy per round keeps the faults apart: every forgery differs from the genuine packet
    // in one byte.
    mesh::Packet forged = *genuine;
    // createAdvert leaves the route to the sender. These packets skip sendFlood, so the test sets
    // the route bits itself.
    forged.header |= ROUTE_FLOOD;
    forged.payload[f.offset] ^= 0x20;
    b.radio.deliver(wire(forged));
    air.run(2000);
    EXPECT_TRUE(b.adverts.empty()) << f.what;
  }
  // b.forward is on, so silence here means the forgeries were refused, not that relaying was
  // disabled.
  EXPECT_TRUE(b.radio.sent().empty());
  // A packet that was built but never sent still belongs to the test and must be given back to its
  // node.
  a.releasePacket(genuine);
}

// The app data starts at payload byte 100, after key, timestamp and signature. Signing covers 32
// bytes of it, up to 132; eight more are then appended, making 140. The advert must still verify,
// with the unsigned tail cut off before delivery.
TEST_F(AdvertOnAir, onlyTheFirst32BytesOfAppDataAreSignedAndDelivered) {
  uint8_t app[40];
  for (int i = 0; i < 40; i++) app[i] = static_cast<uint8_t>(0x80 | i);
  mesh::Packet* p = a.createAdvert(a.self_id, app, 32);
  ASSERT_NE(p, nullptr);
  memcpy(&p->payload[132], &app[32], 8);
  p->payload_len = 140;
  p->header |= ROUTE_FLOOD;
  b.radio.deliver(wire(*p));
  a.releasePacket(p);
  air.run(1000);
  ASSERT_EQ(b.adverts.size(), 1u);
  EXPECT_EQ(b.adverts[0].app_data, std::vector<uint8_t>(app, app + 32));
}

TEST_F(AdvertOnAir, aNodeIgnoresItsOwnAdvertEvenWhenItIsNotInTheSeenTable) {
  // With forwarding on, a relay of its own advert would show up in sent().
  a.forward = true;
  mesh::Packet* p = a.createAdvert(a.self_id, nullptr, 0); // built, never sent: not recorded as seen
  p->header |= ROUTE_FLOOD;
  a.radio.deliver(wire(*p));
  a.releasePacket(p);
  air.run(1000);
  EXPECT_TRUE(a.adverts.empty());
  EXPECT_TRUE(a.radio.sent().empty());
}

TEST_F(AdvertOnAir, aShortAdvertIsDropped) {
  mesh::Packet* p = a.createAdvert(a.self_id, nullptr, 0);
  // One byte short of the 100 that key, timestamp and signature take even when there is no app
  // data.
  p->payload_len = 99;
  p->header |= ROUTE_FLOOD;
  b.radio.deliver(wire(*p));
  a.releasePacket(p);
  air.run(1000);
  EXPECT_TRUE(b.adverts.empty());
}

// The first byte holds the type in its low four bits and a flag for each field that follows: 0x80
// for a name, 0x10 for a position. So type 3 with a name gives 0x83, and 1 + 4 bytes.
TEST(AdvertData, encodesFlagsPositionAndWholeCharactersOfTheName) {
  uint8_t out[MAX_ADVERT_DATA_SIZE];
  EXPECT_EQ(AdvertDataBuilder(3, "Room").encodeTo(out), 5);
  EXPECT_EQ(out[0], 0x83);
  EXPECT_EQ(0, memcmp(&out[1], "Room", 4));

  EXPECT_EQ(AdvertDataBuilder(3, "R", 1.0, -1.0).encodeTo(out), 10);
  EXPECT_EQ(out[0], 0x93);
  // Little-endian 1000000 (0x000F4240) followed by -1000000 (0xFFF0BDC0).
  const uint8_t lat_lon[8] = {0x40, 0x42, 0x0F, 0x00, 0xC0, 0xBD, 0xF0, 0xFF};
  EXPECT_EQ(0, memcmp(&out[1], lat_lon, 8));
  EXPECT_EQ(out[9], 'R');

  std::string forty(40, 'n');
  EXPECT_EQ(AdvertDataBuilder(3, forty.c_str(), 0.5, 0.5).encodeTo(out), 32); // 23 bytes of name

  std::string split(22, 'n');
  split += "\xC3\xA9"; // bytes 23 and 24: one character
  // 23 bytes are left for the name, but the last character needs bytes 23 and 24, so it is dropped
  // whole and 22 remain.
  EXPECT_EQ(AdvertDataBuilder(3, split.c_str(), 0.5, 0.5).encodeTo(out), 9 + 22);

  // A name that is malformed from its first byte has no usable prefix, so it is treated like an
  // empty one: no name flag and no name bytes.
  EXPECT_EQ(AdvertDataBuilder(3, "\xFFname").encodeTo(out), 1);
  EXPECT_EQ(out[0], 0x03);
  EXPECT_EQ(AdvertDataBuilder(3, "").encodeTo(out), 1);

  // Only the low four bits of the type reach the flags: the others announce fields.
  EXPECT_EQ(AdvertDataBuilder(0xF3, "Room").encodeTo(out), 5);
  EXPECT_EQ(out[0], 0x83);
  AdvertDataParser typed(out, 5);
  EXPECT_TRUE(typed.isValid());
  EXPECT_FALSE(typed.hasLatLon());
  EXPECT_STREQ(typed.getName(), "Room");

  // A position beyond the 32-bit scale keeps its sign.
  struct Pos {
    double deg;
    int32_t expected;
  } positions[] = {
      {3000.0, INT32_MAX}, {-3000.0, INT32_MIN}, {2147.0, 2147000000}, {-0.0000019, -1}, {std::nan(""), 0}};
  // Scaling 3000 degrees gives 3000000000, beyond INT32_MAX, so it is clamped instead of wrapping.
  // -0.0000019 scales to -1.9 and is cut toward zero, and NaN becomes 0.
  for (const Pos& p : positions) {
    ASSERT_EQ(AdvertDataBuilder(3, "", p.deg, p.deg).encodeTo(out), 9);
    AdvertDataParser parsed(out, 9);
    EXPECT_EQ(parsed.getIntLat(), p.expected) << p.deg;
    EXPECT_EQ(parsed.getIntLon(), p.expected) << p.deg;
  }
}

// A flag that promises fixed-size bytes makes the data invalid when they are missing, whereas a
// name flag with nothing after it is valid and simply yields no name. Bytes without a name flag
// are not taken for a name.
TEST(AdvertData, parsesOnlyWhatIsThere) {
  const uint8_t pos_missing[] = {0x10};
  EXPECT_FALSE(AdvertDataParser(pos_missing, 1).isValid());
  const uint8_t name_flag_only[] = {0x80};
  AdvertDataParser p1(name_flag_only, 1);
  EXPECT_TRUE(p1.isValid());
  EXPECT_FALSE(p1.hasName());
  const uint8_t no_name_flag[] = {0x03, 'a', 'b'};
  AdvertDataParser p2(no_name_flag, 3);
  EXPECT_TRUE(p2.isValid());
  EXPECT_FALSE(p2.hasName());
  EXPECT_EQ(p2.getType(), 3);
  EXPECT_FALSE(AdvertDataParser(nullptr, 0).isValid());
  // 0xE2 is type 2 with the name flag and two further flags, 0x20 and 0x40, each announcing a
  // two-byte field. The name therefore starts at 1 + 2 + 2 = 5.
  const uint8_t extras[] = {0xE2, 0x01, 0x00, 0x02, 0x00, 'n'};
  AdvertDataParser p3(extras, sizeof(extras));
  EXPECT_TRUE(p3.isValid());
  EXPECT_STREQ(p3.getName(), "n");
  // The second two-byte field has only one byte left.
  const uint8_t extras_cut[] = {0xE2, 0x01, 0x00, 0x02};
  EXPECT_FALSE(AdvertDataParser(extras_cut, sizeof(extras_cut)).isValid());
}

// The result counts bytes, not characters, and stops before the first character that is malformed
// or would pass max. A max beyond the end of the text is fine, since the terminator ends the scan.
TEST(AdvertData, longestWellFormedUtf8Prefix) {
  struct Row {
    const char* text;
    size_t max, expected;
  } rows[] = {
      {"abc", 10, 3},
      {"abc", 2, 2},
      {"\xC3\xA9x", 1, 0}, // a character is never split
      {"\xC3\xA9x", 2, 2},
      {"\xE2\x82\xAC", 3, 3},      // euro sign
      {"\xE0\x9F\x80", 3, 0},      // overlong
      {"\xED\xA0\x80", 3, 0},      // surrogate
      {"\xF0\x9F\x98\x80!", 9, 5}, // emoji
      {"\xF0\x8F\x98\x80", 4, 0},  // overlong four-byte form
      {"\xF4\x90\x80\x80", 4, 0},  // above U+10FFFF
      {"a\xC0\x80", 9, 1},         // C0 never leads
      {"a\xC3", 9, 1},             // cut short by the terminator
      {"a\xC3(", 9, 1},            // not a continuation byte
      {"\xF5\x80\x80\x80", 9, 0},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(mesh::validUtf8PrefixLength(r.text, r.max), r.expected) << r.text;
  }
  EXPECT_EQ(mesh::validUtf8PrefixLength(nullptr, 10), 0u);
  // Continuation bytes run from 0x80 to 0xBF; both ends and their outer neighbours are checked.
  EXPECT_TRUE(mesh::isUtf8Continuation(0x80));
  EXPECT_TRUE(mesh::isUtf8Continuation(0xBF));
  EXPECT_FALSE(mesh::isUtf8Continuation(0xC0));
  EXPECT_FALSE(mesh::isUtf8Continuation(0x7F));
}

} // namespace
