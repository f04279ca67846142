// The packet record: header fields, the packed path length, the frame layout on the air, the rules by
// which a stored frame is rejected, and what the duplicate hash does and does not cover.

#include <gtest/gtest.h>

#include <Packet.h>
#include <Utils.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <map>
#include <string>
#include <vector>

using mesh::Packet;
using Bytes = std::vector<uint8_t>;

namespace {

// The path length byte is passed apart from the path bytes, so a test can build a record whose two
// parts disagree. Nothing is checked here: path_bytes and payload must fit the packet's arrays.
Packet makePacket(uint8_t route, uint8_t type, Bytes path_bytes, uint8_t path_len_byte, Bytes payload) {
  Packet p;
  p.header = static_cast<uint8_t>(route | (type << PH_TYPE_SHIFT));
  p.transport_codes[0] = p.transport_codes[1] = 0;
  p.path_len = path_len_byte;
  std::copy(path_bytes.begin(), path_bytes.end(), p.path);
  p.payload_len = static_cast<uint16_t>(payload.size());
  std::copy(payload.begin(), payload.end(), p.payload);
  return p;
}

// Returns an empty vector when writeTo reports 0, so a refused record compares unequal to any real
// frame.
Bytes frameOf(const Packet& p) {
  uint8_t buf[MAX_TRANS_UNIT];
  uint8_t n = p.writeTo(buf);
  return Bytes(buf, buf + n);
}

// The size is taken from PACKET_HASH_SIZE, while the hash tests compare with 8-byte digests, so
// changing that constant makes them fail.
Bytes hashOf(const Packet& p) {
  uint8_t h[PACKET_HASH_SIZE];
  p.calculatePacketHash(h);
  return Bytes(h, h + PACKET_HASH_SIZE);
}

} // namespace

TEST(PacketHeader, fieldsAndRouteKinds) {
  struct Row {
    uint8_t route;
    bool flood, direct, codes;
  } rows[] = {{ROUTE_SCOPED_FLOOD, true, false, true},
              {ROUTE_FLOOD, true, false, false},
              {ROUTE_DIRECT, false, true, false},
              {ROUTE_SCOPED_DIRECT, false, true, true}};
  for (const Row& r : rows) {
    Packet p;
    // The header packs the route in bits 0-1, the payload type in bits 2-5 and the version in bits
    // 6-7. A version other than zero shows that the getters mask out their neighbours.
    p.header = static_cast<uint8_t>(r.route | (PKT_TRACE << 2) | (2 << 6));
    SCOPED_TRACE(int(r.route));
    EXPECT_EQ(p.getRouteType(), r.route);
    EXPECT_EQ(p.isRouteFlood(), r.flood);
    EXPECT_EQ(p.isRouteDirect(), r.direct);
    EXPECT_EQ(p.hasTransportCodes(), r.codes);
    EXPECT_EQ(p.getPayloadType(), PKT_TRACE);
    EXPECT_EQ(p.getPayloadVer(), 2);
  }
  // A new packet starts with an empty header and zero lengths, without any setup by the caller.
  Packet fresh;
  EXPECT_EQ(fresh.header, 0);
  EXPECT_EQ(fresh.path_len, 0);
  EXPECT_EQ(fresh.payload_len, 0);
}

TEST(PacketHeader, doNotRetransmitMarkHidesTheTypes) {
  Packet p = makePacket(ROUTE_FLOOD, PKT_TEXT, {}, 0, {1});
  EXPECT_FALSE(p.isMarkedDoNotRetransmit());
  // Marking overwrites the route and type bits with ones: 15 << 2 | 3 is 0x3F. The original types
  // cannot be read back afterwards, so whatever needs them has to read them before the mark is
  // set.
  p.markDoNotRetransmit();
  EXPECT_TRUE(p.isMarkedDoNotRetransmit());
  EXPECT_EQ(p.getRouteType(), 3);
  EXPECT_EQ(p.getPayloadType(), 15);
}

TEST(PacketHeader, snrIsInQuarterDecibels) {
  Packet p;
  // The stored value is four times the ratio: -10 / 4 is -2.5, and 127 / 4 is 31.75.
  p._snr = -10;
  EXPECT_FLOAT_EQ(p.getSNR(), -2.5f);
  p._snr = 127;
  EXPECT_FLOAT_EQ(p.getSNR(), 31.75f);
}

// The top two bits hold the hash size minus one and the low six bits the count. A byte is valid
// when the size is at most 3 and size times count is at most 64. 0x60 is 2 * 32 = 64 and passes,
// 0x61 is 2 * 33 = 66 and fails. The getters decode refused bytes too, up to 4 * 63 = 252.
TEST(PathLength, packedByteTable) {
  struct Row {
    uint8_t byte;
    bool valid;
    uint8_t size, count, bytes;
  } rows[] = {
      {0x00, true, 1, 0, 0},   {0x01, true, 1, 1, 1},     {0x3F, true, 1, 63, 63},   {0x40, true, 2, 0, 0},
      {0x60, true, 2, 32, 64}, {0x61, false, 2, 33, 66},  {0x7F, false, 2, 63, 126}, {0x80, true, 3, 0, 0},
      {0x95, true, 3, 21, 63}, {0x96, false, 3, 22, 66},  {0xBF, false, 3, 63, 189}, {0xC0, false, 4, 0, 0},
      {0xC1, false, 4, 1, 4},  {0xFF, false, 4, 63, 252},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << "path length byte 0x" << std::hex << int(r.byte));
    EXPECT_EQ(Packet::isValidPathLen(r.byte), r.valid);
    Packet p;
    p.path_len = r.byte;
    EXPECT_EQ(p.getPathHashSize(), r.size);
    EXPECT_EQ(p.getPathHashCount(), r.count);
    EXPECT_EQ(p.getPathByteLen(), r.bytes);
  }
  // Every byte of size code 3 is refused, even with no hashes.
  for (int b = 0xC0; b <= 0xFF; b++) EXPECT_FALSE(Packet::isValidPathLen(static_cast<uint8_t>(b)));
}

TEST(PathLength, settersKeepTheOtherField) {
  Packet p;
  // Size 3 is stored as 2 in the top bits: 2 << 6 | 5 is 0x85. Setting the count to 21 (0x15)
  // afterwards replaces only the low bits and gives 0x95.
  p.setPathHashSizeAndCount(3, 5);
  EXPECT_EQ(p.path_len, 0x85);
  p.setPathHashCount(21);
  EXPECT_EQ(p.path_len, 0x95);
  EXPECT_EQ(p.getPathHashSize(), 3);
  // 0x7F is cut to 63, so the byte is 0x40 | 0x3F. The setter does not check validity: the table
  // above lists 0x7F as refused.
  p.setPathHashSizeAndCount(2, 0x7F); // count keeps only its 6 bits
  EXPECT_EQ(p.path_len, 0x7F);
}

TEST(PathLength, writePathCopiesExactlyTheEncodedBytes) {
  uint8_t src[256];
  // Source byte i is i + 1, so at the offsets checked below, 64 at most, it cannot be mistaken for
  // the 0xEE filler.
  for (int i = 0; i < 256; i++) src[i] = static_cast<uint8_t>(i + 1);
  struct Row {
    uint8_t byte, copied;
  } rows[] = {{0x00, 0}, {0x03, 3}, {0x60, 64}, {0x95, 63}, {0x61, 0}, {0x96, 0}, {0xC1, 4}, {0xFF, 0}};
  for (const Row& r : rows) {
    SCOPED_TRACE(int(r.byte));
    uint8_t dest[256];
    memset(dest, 0xEE, sizeof(dest));
    EXPECT_EQ(Packet::writePath(dest, src, r.byte), r.copied);
    EXPECT_EQ(memcmp(dest, src, r.copied), 0);
    EXPECT_EQ(dest[r.copied], 0xEE) << "wrote past the path";
    memset(dest, 0xEE, sizeof(dest));
    // copyPath returns the encoded length byte where writePath returns the number of bytes
    // written. It does so even when nothing was copied.
    EXPECT_EQ(Packet::copyPath(dest, src, r.byte), r.byte);
    EXPECT_EQ(dest[r.copied], 0xEE);
  }
}

TEST(PacketFrame, scopedFrameLayoutIsLittleEndian) {
  // 0x42 means two hashes of two bytes, which matches the four path bytes given.
  Packet p = makePacket(ROUTE_SCOPED_FLOOD, PKT_TEXT, {0xA1, 0xA2, 0xB1, 0xB2}, 0x42, {0x10, 0x11, 0x12});
  p.transport_codes[0] = 0x1234;
  p.transport_codes[1] = 0xBEEF;
  // Header, two codes with the low byte first, path length byte, path, payload: 1 + 4 + 1 + 4 + 3
  // = 13 bytes. The payload has no length field of its own; it is whatever remains of the frame.
  Bytes expect = {0x08, 0x34, 0x12, 0xEF, 0xBE, 0x42, 0xA1, 0xA2, 0xB1, 0xB2, 0x10, 0x11, 0x12};
  EXPECT_EQ(frameOf(p), expect);
  EXPECT_EQ(p.getRawLength(), static_cast<int>(expect.size()));
}

TEST(PacketFrame, roundTripForEveryRouteType) {
  for (uint8_t route = 0; route < 4; route++) {
    SCOPED_TRACE(int(route));
    Bytes payload(MAX_PACKET_PAYLOAD);
    for (size_t i = 0; i < payload.size(); i++) payload[i] = static_cast<uint8_t>(i * 7);
    Bytes path(64);
    for (size_t i = 0; i < path.size(); i++) path[i] = static_cast<uint8_t>(0x80 + i);
    // The largest record: 0x60 is a full 64-byte path, and the payload is at its limit of 184.
    // With codes the frame is 1 + 4 + 1 + 64 + 184 = 254 bytes, which still fits the 8-bit length
    // that writeTo returns and readFrom takes.
    Packet p = makePacket(route, PKT_GROUP_DATA, path, 0x60, payload);
    p.transport_codes[0] = 0x0102;
    p.transport_codes[1] = 0x0304;
    Bytes frame = frameOf(p);
    EXPECT_EQ(static_cast<int>(frame.size()), p.getRawLength());
    EXPECT_LE(frame.size(), size_t(MAX_PACKET_FRAME));

    Packet q;
    // Stale codes are planted so that the checks below can tell whether readFrom clears them for
    // the routes that carry none.
    q.transport_codes[0] = q.transport_codes[1] = 0x5555;
    ASSERT_TRUE(q.readFrom(frame.data(), static_cast<uint8_t>(frame.size())));
    EXPECT_EQ(q.header, p.header);
    EXPECT_EQ(q.path_len, p.path_len);
    EXPECT_EQ(q.payload_len, p.payload_len);
    EXPECT_EQ(memcmp(q.path, p.path, 64), 0);
    EXPECT_EQ(memcmp(q.payload, p.payload, MAX_PACKET_PAYLOAD), 0);
    uint16_t codes0 = p.hasTransportCodes() ? 0x0102 : 0, codes1 = p.hasTransportCodes() ? 0x0304 : 0;
    EXPECT_EQ(q.transport_codes[0], codes0);
    EXPECT_EQ(q.transport_codes[1], codes1);
    EXPECT_EQ(frameOf(q), frame);
  }
}

TEST(PacketFrame, tooLongPathLengthStillTravelsWithoutPathBytes) {
  // 0x61 stands for 66 path bytes, more than a path may have. writeTo sends the length byte as it
  // is and goes straight on to the payload; readFrom refuses such a frame, as the rejection table
  // shows.
  Packet p = makePacket(ROUTE_DIRECT, PKT_RAW, {}, 0x61, {0x99});
  EXPECT_EQ(frameOf(p), (Bytes{0x3E, 0x61, 0x99}));
}

TEST(PacketFrame, overlongPayloadRecordWritesNothing) {
  Packet p = makePacket(ROUTE_FLOOD, PKT_RAW, {}, 0, {1});
  // The length field is separate from the payload array and can claim more than it holds. writeTo
  // has to test it before copying, and 0 tells the caller that there is no frame.
  p.payload_len = MAX_PACKET_PAYLOAD + 1;
  uint8_t buf[512];
  EXPECT_EQ(p.writeTo(buf), 0);
}

// A frame needs a header, both codes if the route has them, a valid path length byte, the whole
// path and 1 to 184 payload bytes. The rows break one of these rules at a time, and the accepted
// ones sit at the limits. 0xC5 has version 3 in its top bits, so filtering by version is left to
// the caller.
TEST(PacketFrame, readFromRejectionRules) {
  Bytes max_payload(MAX_PACKET_PAYLOAD, 0x33), over_payload(MAX_PACKET_PAYLOAD + 1, 0x33);
  auto frame = [](Bytes head, const Bytes& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  struct Row {
    const char* what;
    Bytes frame;
    bool ok;
  } rows[] = {
      {"empty frame", {}, false},
      {"header only", {0x05}, false},
      {"scoped header with codes cut short", {0x00, 0x11, 0x22, 0x33}, false},
      {"scoped frame without path length byte", {0x00, 1, 2, 3, 4}, false},
      {"two-byte path length overflows", {0x05, 0x61, 0xAA}, false},
      {"size code 3", {0x05, 0xC0, 0xAA}, false},
      {"frame ends right after the path", {0x05, 0x02, 0xA1, 0xA2}, false},
      {"path runs past the frame", {0x05, 0x05, 0xA1}, false},
      {"payload of 185 bytes", frame({0x05, 0x00}, over_payload), false},
      {"one payload byte", {0x05, 0x00, 0x77}, true},
      {"payload of 184 bytes", frame({0x05, 0x00}, max_payload), true},
      {"scoped with one payload byte", {0x00, 1, 2, 3, 4, 0x00, 0x77}, true},
      {"payload version 3 is accepted here", {0xC5, 0x00, 0x77}, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    Packet p;
    // For the empty frame data() may be null, so readFrom must look at the length before it reads
    // the header.
    EXPECT_EQ(p.readFrom(r.frame.data(), static_cast<uint8_t>(r.frame.size())), r.ok);
    if (r.ok) {
      // An accepted frame must also come out of writeTo unchanged, which shows that no field was
      // misread.
      EXPECT_EQ(frameOf(p), r.frame);
    }
  }
}

TEST(PacketHash, coversTypeAndPayloadButNotRouteOrPath) {
  Bytes payload = {1, 2, 3, 4, 5};
  // Four forms of one message: as first flooded, with a longer path after relays, with transport
  // codes, and routed directly. They must share a hash, or a copy arriving by another way would
  // pass for a new packet.
  Packet flood = makePacket(ROUTE_FLOOD, PKT_TEXT, {0xAA}, 0x01, payload);
  Packet relayed = makePacket(ROUTE_FLOOD, PKT_TEXT, {0xAA, 0xBB, 0xCC}, 0x03, payload);
  Packet scoped = makePacket(ROUTE_SCOPED_FLOOD, PKT_TEXT, {}, 0x00, payload);
  scoped.transport_codes[0] = 0x1111;
  Packet direct = makePacket(ROUTE_DIRECT, PKT_TEXT, {0x01, 0x02}, 0x41, payload);
  EXPECT_EQ(hashOf(flood), hashOf(relayed));
  EXPECT_EQ(hashOf(flood), hashOf(scoped));
  EXPECT_EQ(hashOf(flood), hashOf(direct));

  // The hash is the truncated digest of the type byte and the payload.
  uint8_t expect[8];
  // The digest takes the bare type, not the header byte, which is why the route bits do not affect
  // it.
  uint8_t type = PKT_TEXT;
  mesh::Utils::sha256(expect, 8, &type, 1, payload.data(), payload.size());
  EXPECT_EQ(hashOf(flood), Bytes(expect, expect + 8));

  // Changing only the type, or only the last payload byte, must give another hash.
  EXPECT_NE(hashOf(flood), hashOf(makePacket(ROUTE_FLOOD, PKT_RESPONSE, {}, 0, payload)));
  EXPECT_NE(hashOf(flood), hashOf(makePacket(ROUTE_FLOOD, PKT_TEXT, {}, 0, {1, 2, 3, 4, 6})));
}

TEST(PacketHash, traceChangesAtEveryHop) {
  Bytes payload = {9, 8, 7, 6};
  // The two records differ by one hop in path and path length. For a trace the path length goes
  // into the digest, so the same trace one hop on does not count as a duplicate.
  Packet before = makePacket(ROUTE_DIRECT, PKT_TRACE, {0x10}, 0x01, payload);
  Packet after = makePacket(ROUTE_DIRECT, PKT_TRACE, {0x10, 0x20}, 0x02, payload);
  EXPECT_NE(hashOf(before), hashOf(after));

  // type byte, path length as a 16-bit little-endian value, payload
  uint8_t prefix[3] = {PKT_TRACE, 0x02, 0x00}, expect[8];
  mesh::Utils::sha256(expect, 8, prefix, 3, payload.data(), payload.size());
  EXPECT_EQ(hashOf(after), Bytes(expect, expect + 8));
}

// The payload and route types of the packet format are those of tests/data/payload-types.json, which
// the dissector's and the Python decoders' tables are held to as well.
TEST(PacketTypes, areTheGoldenTables) {
  std::ifstream in(std::string(VARNHOLT_TEST_DATA_DIR) + "/payload-types.json");
  // Stops the test here if the file cannot be opened, before the parser is given an empty stream.
  ASSERT_TRUE(in.good());
  nlohmann::json table = nlohmann::json::parse(in);
  const std::map<std::string, int> payload_types = {
      {"REQUEST", PKT_REQUEST},
      {"RESPONSE", PKT_RESPONSE},
      {"TEXT", PKT_TEXT},
      {"ACK", PKT_ACK},
      {"ADVERT", PKT_ADVERT},
      {"GROUP_TEXT", PKT_GROUP_TEXT},
      {"GROUP_DATA", PKT_GROUP_DATA},
      {"ANON_REQUEST", PKT_ANON_REQUEST},
      {"PATH", PKT_PATH},
      {"TRACE", PKT_TRACE},
      {"MULTIPART", PKT_MULTIPART},
      {"CONTROL", PKT_CONTROL},
      {"RAW", PKT_RAW},
  };
  const std::map<std::string, int> route_types = {{"SCOPED_FLOOD", ROUTE_SCOPED_FLOOD},
                                                  {"FLOOD", ROUTE_FLOOD},
                                                  {"DIRECT", ROUTE_DIRECT},
                                                  {"SCOPED_DIRECT", ROUTE_SCOPED_DIRECT}};
  // In the file the number is the key, as text, and the name is the value; the maps here run the
  // other way. Equal sizes catch a constant that the file lacks, and the lookup catches a name or
  // number that differs.
  for (const auto& [section, constants] :
       {std::pair{"payload_types", payload_types}, {"route_types", route_types}}) {
    const nlohmann::json& golden = table.at(section);
    EXPECT_EQ(golden.size(), constants.size()) << section;
    for (const auto& [value, name] : golden.items()) {
      SCOPED_TRACE(name.get<std::string>());
      // Must be an ASSERT: at() on the next line throws for an unknown name.
      ASSERT_EQ(constants.count(name.get<std::string>()), 1u);
      EXPECT_EQ(constants.at(name.get<std::string>()), std::stoi(value));
    }
  }
}
