// Transport codes: HMAC-SHA-256 over payload type and payload, first two bytes little-endian, the
// reserved values moved; region keys derived from "#name" and cached by region id.

#include <Packet.h>
#include <gtest/gtest.h>
#include <helpers/TransportKeyStore.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <cstring>

namespace {

// The first two MAC bytes computed independently of the code under test.
void referenceMac(const TransportKey& k, const mesh::Packet& p, uint8_t out[2]) {
  uint8_t msg[1 + MAX_PACKET_PAYLOAD];
  msg[0] = p.getPayloadType();
  memcpy(msg + 1, p.payload, p.payload_len);
  uint8_t mac[32];
  unsigned int len = 0;
  HMAC(EVP_sha256(), k.key, sizeof(k.key), msg, 1 + p.payload_len, mac, &len);
  out[0] = mac[0];
  out[1] = mac[1];
}

mesh::Packet textPacket(uint32_t n) {
  mesh::Packet p;
  p.header = (PKT_TEXT << PH_TYPE_SHIFT) | ROUTE_SCOPED_FLOOD;
  p.payload_len = 8;
  memset(p.payload, 0x33, 8);
  memcpy(p.payload, &n, sizeof(n));
  return p;
}

TransportKey keyOf(const char* text) {
  TransportKey k;
  uint8_t h[32];
  SHA256(reinterpret_cast<const uint8_t*>(text), strlen(text), h);
  memcpy(k.key, h, sizeof(k.key));
  return k;
}

TEST(TransportCode, isTheLittleEndianMacWithReservedValuesMoved) {
  TransportKey k = keyOf("#europe");
  bool saw_low = false, saw_high = false, saw_plain = false;
  // Search payloads until MACs beginning 00 00 and FF FF have both been met.
  for (uint32_t n = 0; n < 2000000 && !(saw_low && saw_high && saw_plain); n++) {
    mesh::Packet p = textPacket(n);
    uint8_t mac[2];
    referenceMac(k, p, mac);
    uint16_t code = k.calcTransportCode(&p);
    if (mac[0] == 0 && mac[1] == 0) {
      EXPECT_EQ(code, 0x0001);
      saw_low = true;
    } else if (mac[0] == 0xFF && mac[1] == 0xFF) {
      EXPECT_EQ(code, 0xFFFE);
      saw_high = true;
    } else {
      ASSERT_EQ(code, mac[0] | (mac[1] << 8));
      saw_plain = true;
    }
  }
  EXPECT_TRUE(saw_low && saw_high && saw_plain);
}

TEST(TransportCode, coversPayloadTypeAndPayloadButNotThePath) {
  TransportKey k = keyOf("#europe");
  mesh::Packet a = textPacket(7);
  mesh::Packet b = a;
  b.setPathHashSizeAndCount(1, 3);
  memset(b.path, 0x42, 3);
  EXPECT_EQ(k.calcTransportCode(&a), k.calcTransportCode(&b));
  mesh::Packet c = a;
  c.header = (PKT_GROUP_TEXT << PH_TYPE_SHIFT) | ROUTE_SCOPED_FLOOD;
  EXPECT_NE(k.calcTransportCode(&a), k.calcTransportCode(&c));
}

TEST(TransportKeyStore, derivesFromTheNameAndCachesByIdOnly) {
  TransportKeyStore store;
  TransportKey k;
  store.getAutoKeyFor(5, "#europe", k);
  EXPECT_EQ(0, memcmp(k.key, keyOf("#europe").key, 16));
  EXPECT_FALSE(k.isNull());
  // A cached id answers from the cache, whatever name comes with it.
  TransportKey again;
  store.getAutoKeyFor(5, "#other", again);
  EXPECT_EQ(0, memcmp(again.key, k.key, 16));
  TransportKey loaded[4];
  EXPECT_EQ(store.loadKeysFor(5, loaded, 4), 1);
  EXPECT_EQ(store.loadKeysFor(6, loaded, 4), 0);

  for (uint16_t id = 10; id < 26; id++) store.getAutoKeyFor(id, "#x", k);
  EXPECT_EQ(store.getNumCached(), 16);
  // A 17th region still gets its right key, every time, and the cache stays at 16.
  store.getAutoKeyFor(99, "#late", k);
  EXPECT_EQ(0, memcmp(k.key, keyOf("#late").key, 16));
  store.getAutoKeyFor(99, "#late", k);
  EXPECT_EQ(0, memcmp(k.key, keyOf("#late").key, 16));
  EXPECT_EQ(store.getNumCached(), 16);

  EXPECT_FALSE(store.clear());
  EXPECT_EQ(store.getNumCached(), 0);
  TransportKey zero{};
  EXPECT_TRUE(zero.isNull());
}

} // namespace
