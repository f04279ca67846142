// The room's answers are read field by field at their offsets, the envelope's zero padding is never
// taken for data, and the client's messages refuse what one datagram cannot carry.

#include "RoomMessages.h"

#include <Identity.h>
#include <Utils.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace roomclient;

namespace {

// Data as it comes out of the envelope: whole 16-byte blocks, zero padded.
std::vector<uint8_t> padded(std::vector<uint8_t> d) {
  while (d.size() % 16) d.push_back(0);
  return d;
}

TEST(RoomMessages, statsFieldsComeFromTheirOffsets) {
  std::vector<uint8_t> d = {0xAA, 0xBB, 0xCC, 0xDD}; // echo
  // Each byte after the echo holds its own index, so an expected value spells the offset it was
  // read from: 0x0302 is bytes 2 and 3, low byte first.
  for (int i = 0; i < 52; i++) d.push_back(uint8_t(i));
  // Left as they were, these two bytes would read 0x2B2A, a positive number; 0xFFF6 comes out as
  // -10 only when it is taken as signed 16 bits.
  d[4 + 42] = 0xF6; // last_snr x4 = -10 -> -2.5 dB
  d[4 + 43] = 0xFF;
  ServerStats s;
  ASSERT_TRUE(parseStatsResponse(d.data(), d.size(), s));
  EXPECT_EQ(s.batt_milli_volts, 0x0100);
  EXPECT_EQ(s.curr_tx_queue_len, 0x0302);
  EXPECT_EQ(s.n_packets_recv, 0x0B0A0908u);
  EXPECT_EQ(s.total_up_time_secs, 0x17161514u);
  EXPECT_EQ(s.n_recv_direct, 0x27262524u);
  EXPECT_EQ(s.err_events, 0x2928);
  EXPECT_EQ(s.last_snr_x4, -10);
  EXPECT_EQ(s.n_posted, 0x3130);
  EXPECT_EQ(s.n_post_push, 0x3332);
  // The echo's 4 bytes and the 52 after it make 56, so 55 is one byte short and must be refused.
  EXPECT_FALSE(parseStatsResponse(d.data(), 55, s));
}

TEST(RoomMessages, telemetryRecordsAndPadding) {
  struct Case {
    const char* what;
    std::vector<uint8_t> body; // after the echo
    bool complete;
    std::vector<std::pair<std::string, std::vector<double>>> records;
    // False for the cut record: padding would fill in its missing byte with 0, and it would pass
    // as a whole voltage, 0x0100 or 2.56.
    bool pad = true;
  };
  // Values are big-endian and scaled by type: 0x01A4 is 420, over 100 gives 4.2; 0xFF9C is -100,
  // over 10 gives -10.0. In the gps record 0x06765E is 423518, over 10000 gives 42.3518, while the
  // third value, 0x002710 or 10000, is divided by 100.
  const Case cases[] = {
      {"voltage only", {1, 116, 0x01, 0xA4}, true, {{"voltage", {4.2}}}},
      {"negative temperature",
       {1, 116, 0x01, 0xA4, 1, 103, 0xFF, 0x9C},
       true,
       {{"voltage", {4.2}}, {"temperature", {-10.0}}}},
      {"gps, three signed 24-bit values",
       {2, 136, 0x06, 0x76, 0x5E, 0xFF, 0xF2, 0x1E, 0x00, 0x27, 0x10},
       true,
       {{"gps", {42.3518, -0.3554, 100.0}}}},
      {"unknown type ends the reading", {1, 116, 0x01, 0xA4, 1, 250, 1, 2}, false, {{"voltage", {4.2}}}},
      {"cut record at the end of the data", {1, 116, 0x01}, false, {}, false},
      {"nothing", {}, true, {}},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> d = {1, 2, 3, 4};
    d.insert(d.end(), c.body.begin(), c.body.end());
    if (c.pad) d = padded(d);
    std::vector<TelemetryRecord> got;
    // A false result does not empty the list: the voltage read before the unknown type is still
    // handed over.
    EXPECT_EQ(parseTelemetry(d.data(), d.size(), got), c.complete) << c.what;
    ASSERT_EQ(got.size(), c.records.size()) << c.what;
    for (size_t i = 0; i < got.size(); i++) {
      EXPECT_EQ(got[i].name, c.records[i].first) << c.what;
      ASSERT_EQ(got[i].values.size(), c.records[i].second.size()) << c.what;
      for (size_t v = 0; v < got[i].values.size(); v++)
        EXPECT_NEAR(got[i].values[v], c.records[i].second[v], 1e-9) << c.what;
    }
  }
}

TEST(RoomMessages, adminListStopsAtPadding) {
  // After the echo an entry is six key bytes and one permissions byte. Padding takes the 18 bytes
  // to 32, and those 14 zeros would make two more entries if they were read. The second key is
  // zero after 0xA0, so a zero inside an entry must not end the list.
  std::vector<uint8_t> d = {1, 2, 3, 4, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 3, 0xA0, 0, 0, 0, 0, 0, 3};
  d = padded(d);
  std::vector<AdminEntry> admins;
  ASSERT_TRUE(parseAdminList(d.data(), d.size(), admins));
  ASSERT_EQ(admins.size(), 2u);
  EXPECT_EQ(toHex(admins[0].key_prefix, 6), "112233445566");
  EXPECT_EQ(admins[1].permissions, 3);
  EXPECT_EQ(toHex(admins[1].key_prefix, 6), "A00000000000");
}

TEST(RoomMessages, loginResponseRoles) {
  struct Case {
    uint8_t flag, perms;
    bool admin, read_only;
    const char* role;
  };
  const Case cases[] = {{1, 3, true, false, "admin"},
                        {0, 2, false, false, "guest"},
                        {2, 0, false, true, "read-only"},
                        {0, 0x81, false, false, "member"}};
  for (const Case& c : cases) {
    std::vector<uint8_t> d = padded({0x10, 0x20, 0x30, 0x40, 0, 0, c.flag, c.perms, 9, 9, 9, 9, 1});
    LoginResponse r;
    ASSERT_TRUE(parseLoginResponse(d.data(), d.size(), r));
    EXPECT_EQ(r.server_time, 0x40302010u);
    EXPECT_EQ(r.admin, c.admin);
    EXPECT_EQ(r.read_only, c.read_only);
    EXPECT_EQ(r.permissions, c.perms);
    // The name comes from the permissions byte alone; 0x81 still reads as member, so the high bit
    // does not change it.
    EXPECT_STREQ(roleName(r.permissions), c.role);
  }
  LoginResponse r;
  // One byte fewer than the 13 that the answers above have before padding.
  EXPECT_FALSE(parseLoginResponse(std::vector<uint8_t>(12).data(), 12, r));
}

TEST(RoomMessages, textMessagesEndAtTheirFirstZero) {
  TextMessage m;
  // The flags byte holds the kind above the two attempt bits: 0x0B is kind 2, attempt 3. This kind
  // puts four author bytes before the text.
  std::vector<uint8_t> push = padded({1, 0, 0, 0, 0x0B, 0xDE, 0xAD, 0xBE, 0xEF, 'h', 'i'});
  ASSERT_TRUE(parseTextMessage(push.data(), push.size(), m));
  EXPECT_EQ(m.kind, TEXT_KIND_SIGNED);
  EXPECT_EQ(m.attempt, 3);
  EXPECT_EQ(toHex(m.author_prefix, 4), "DEADBEEF");
  EXPECT_EQ(m.text, "hi");

  std::vector<uint8_t> reply = {5, 0, 0, 0, 4, 'o', 'k'};
  ASSERT_TRUE(parseTextMessage(reply.data(), reply.size(), m)); // unpadded: ends at the data's end
  EXPECT_EQ(m.kind, TEXT_KIND_COMMAND);
  EXPECT_EQ(m.text, "ok");

  // Flags 8 is the signed kind again, but three of the four author bytes are there.
  std::vector<uint8_t> short_push = {1, 0, 0, 0, 8, 1, 2, 3};
  EXPECT_FALSE(parseTextMessage(short_push.data(), short_push.size(), m));
}

TEST(RoomMessages, ackCodesCoverTheTextButNotThePadding) {
  uint8_t key[PUB_KEY_SIZE];
  for (int i = 0; i < PUB_KEY_SIZE; i++) key[i] = uint8_t(i * 7);
  std::vector<uint8_t> push = {1, 2, 3, 4, 9, 5, 6, 7, 8, 'h', 'e', 'y'};
  uint8_t digest[4];
  mesh::Utils::sha256(digest, 4, push.data(), push.size(), key, PUB_KEY_SIZE);
  // The digest above was taken over 12 bytes, and here four zeros follow them. The code must match
  // all the same, so the end of the text has to be found before hashing.
  std::vector<uint8_t> opened = padded(push);
  EXPECT_EQ(pushAckCode(opened.data(), opened.size(), key), mesh::Utils::readLE32(digest));

  uint8_t text[184];
  size_t n = buildText(text, 77, TEXT_KIND_PLAIN, 2, "hey");
  ASSERT_EQ(n, 8u);
  EXPECT_EQ(text[4], 2); // kind 0, attempt 2
  mesh::Utils::sha256(digest, 4, text, n, key, PUB_KEY_SIZE);
  std::vector<uint8_t> sealed_copy(text, text + n);
  sealed_copy = padded(sealed_copy);
  EXPECT_EQ(textAckCode(sealed_copy.data(), sealed_copy.size(), key), mesh::Utils::readLE32(digest));
}

TEST(RoomMessages, messagesThatDoNotFitOneDatagramAreRefused) {
  uint8_t out[184];
  // Four timestamp bytes and the flags byte come before the text: 5 + 162 = 167 is the longest
  // accepted, and one character more returns 0.
  EXPECT_EQ(buildText(out, 1, TEXT_KIND_PLAIN, 0, std::string(162, 'a').c_str()), 167u);
  EXPECT_EQ(buildText(out, 1, TEXT_KIND_PLAIN, 0, std::string(163, 'a').c_str()), 0u);
  EXPECT_EQ(buildLogin(out, 1, 2, std::string(MAX_PASSWORD, 'p').c_str()), 8 + MAX_PASSWORD);
  EXPECT_EQ(buildLogin(out, 1, 2, std::string(MAX_PASSWORD + 1, 'p').c_str()), 0u);
  EXPECT_EQ(buildLogin(out, 0x01020304, 0x0A0B0C0D, ""), 8u);
  EXPECT_EQ(mesh::Utils::readLE32(out + 4), 0x0A0B0C0Du);
}

} // namespace
