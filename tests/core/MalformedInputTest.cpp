// Every parser takes any bytes of any length. Inputs live in heap buffers of exactly their length so
// that the sanitizer build catches a read or write one byte too far.

#include <gtest/gtest.h>

#include <Identity.h>
#include <Packet.h>
#include <Utils.h>
#include <helpers/TxtDataHelpers.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "TestSupport.h"

using Bytes = std::vector<uint8_t>;

namespace {

// The packet test also derives its acceptance floor from this count: 20000 / 20 is 1000 frames.
// The identity test runs its own, much smaller number of rounds.
constexpr int ROUNDS = 20000;

// Copies the bytes to a heap block without slack, so the byte after the last one is already
// outside it. An empty input still gets one uninitialised byte, and the caller passes length 0
// with it.
std::unique_ptr<uint8_t[]> exact(const Bytes& b) {
  std::unique_ptr<uint8_t[]> p(new uint8_t[b.size() + (b.empty() ? 1 : 0)]);
  std::copy(b.begin(), b.end(), p.get());
  return p;
}

// Random text of length n; drawn mostly from the characters the parser cares about.
std::string randomText(coretest::TestRNG& rng, size_t n, const char* alphabet) {
  std::string s(n, ' ');
  size_t k = strlen(alphabet);
  for (char& c : s) {
    uint64_t r = rng.next();
    // Three draws in four come from the alphabet, the rest are 1 + (0..254), so 1..255. A zero
    // never occurs, which keeps strlen equal to n for the callers that pass the text on as a C
    // string.
    c = (r & 3) ? alphabet[(r >> 8) % k] : static_cast<char>(1 + (r >> 16) % 255);
  }
  return s;
}

} // namespace

TEST(MalformedInput, packetReadFromTakesAnyFrame) {
  coretest::TestRNG rng(1);
  int accepted = 0;
  for (int i = 0; i < ROUNDS; i++) {
    // Lengths are 0..255, so the cast to uint8_t for readFrom loses nothing.
    size_t len = rng.next() % 256;
    Bytes frame = rng.bytes(len);
    if (len > 0 && (i & 2)) frame[0] &= 0xFD; // often no transport codes
    // The path length byte follows the header, or the header and two 16-bit codes when the route
    // bits are 0 or 3, hence index 1 or 5.
    size_t path_at = (len > 0 && ((frame[0] & 3) == 0 || (frame[0] & 3) == 3)) ? 5 : 1;
    // The mask leaves size code 0 and a count of 0..7, so the path takes at most seven bytes.
    if (path_at < len && (i & 1)) frame[path_at] &= 0x07; // often a short, sound path
    auto buf = exact(frame);
    mesh::Packet p;
    if (!p.readFrom(buf.get(), static_cast<uint8_t>(len))) continue;
    accepted++;
    ASSERT_LE(p.payload_len, MAX_PACKET_PAYLOAD);
    ASSERT_TRUE(mesh::Packet::isValidPathLen(static_cast<uint8_t>(p.path_len)));
    // An accepted frame must be accounted for to the last byte: the parsed fields add up to len,
    // and writing them out again gives the same bytes.
    ASSERT_EQ(p.getRawLength(), static_cast<int>(len));
    uint8_t out[MAX_TRANS_UNIT];
    ASSERT_EQ(p.writeTo(out), len);
    ASSERT_EQ(memcmp(out, frame.data(), len), 0);
  }
  EXPECT_GT(accepted, ROUNDS / 20) << "the loop must also reach the accepting paths";
}

TEST(MalformedInput, envelopeOpeningTakesAnyBytes) {
  coretest::TestRNG rng(2);
  uint8_t secret[32];
  rng.random(secret, 32);
  for (int i = 0; i < ROUNDS; i++) {
    Bytes src;
    if (i % 3 == 0) {
      src = rng.bytes(rng.next() % 300);
    } else if (i % 3 == 1) { // any length, but with a MAC that matches: only the length can stop it
      src = rng.bytes(rng.next() % 300);
      // The MAC sits in the first two bytes and covers everything after them, so it is computed
      // last and only when something follows it.
      if (src.size() > 2) mesh::Utils::hmacSha256(src.data(), 2, secret, 32, src.data() + 2, src.size() - 2);
    } else { // a genuine envelope, cut or extended by a few bytes
      Bytes msg = rng.bytes(rng.next() % 185);
      // Two MAC bytes plus the message rounded up to 16-byte blocks: 150 bytes need 10 blocks, so
      // 162 in all.
      src.resize(2 + 16 * ((msg.size() + 15) / 16));
      mesh::Utils::encryptThenMAC(secret, src.data(), msg.data(), static_cast<int>(msg.size()));
      // The change is -20..19 bytes. An empty message gives a 2-byte envelope, which a cut would
      // take below zero without the max.
      int cut = static_cast<int>(rng.next() % 40) - 20;
      src.resize(static_cast<size_t>(std::max(0, static_cast<int>(src.size()) + cut)), 0);
    }
    auto buf = exact(src);
    int len = static_cast<int>(src.size());
    // A 20-byte input has 18 bytes after the MAC, which hold one whole block, so room is 16.
    size_t room = len > 2 ? static_cast<size_t>(len - 2) / 16 * 16 : 0; // whole blocks only
    std::unique_ptr<uint8_t[]> dest(new uint8_t[room + 1]);
    int n = mesh::Utils::MACThenDecrypt(secret, dest.get(), buf.get(), len);
    ASSERT_GE(n, 0);
    ASSERT_LE(static_cast<size_t>(n), room);
    ASSERT_EQ(n % 16, 0);
  }
}

TEST(MalformedInput, hexDecodersTakeAnyText) {
  coretest::TestRNG rng(3);
  for (int i = 0; i < ROUNDS; i++) {
    std::string text = randomText(rng, rng.next() % 140, "0123456789abcdefABCDEFxyz");
    int dest_size = static_cast<int>(rng.next() % 70);
    // Odd rounds use the matching size, since a random one would rarely fit. Text of odd length
    // still fails: 7 characters give 3 bytes, and 3 * 2 is not 7.
    if (i & 1) dest_size = static_cast<int>(text.size() / 2);
    std::unique_ptr<char[]> src(new char[text.size() + 1]);
    memcpy(src.get(), text.c_str(), text.size() + 1);
    std::unique_ptr<uint8_t[]> dest(new uint8_t[static_cast<size_t>(dest_size) + 1]);
    bool ok = mesh::Utils::fromHex(dest.get(), dest_size, src.get());
    // The result depends on the length alone. Characters that are not hex digits do not make the
    // call fail.
    ASSERT_EQ(ok, text.size() == static_cast<size_t>(dest_size) * 2);
    (void)StrHelper::fromHex(src.get());
  }
}

TEST(MalformedInput, textSplittingTakesAnyText) {
  coretest::TestRNG rng(4);
  for (int i = 0; i < ROUNDS; i++) {
    std::string text = randomText(rng, rng.next() % 100, ", ab");
    // Every fifth round uses the terminator itself as the separator.
    char sep = (i % 5 == 0) ? '\0' : ((i & 1) ? ',' : ' ');
    int max_num = static_cast<int>(rng.next() % 12);
    std::unique_ptr<char[]> buf(new char[text.size() + 1]);
    memcpy(buf.get(), text.c_str(), text.size() + 1);
    // max_num can be 0, and the array then still has one element.
    std::unique_ptr<const char*[]> parts(new const char*[static_cast<size_t>(max_num) + 1]);
    int n = mesh::Utils::parseTextParts(buf.get(), parts.get(), max_num, sep);
    ASSERT_GE(n, 0);
    ASSERT_LE(n, max_num);
    for (int k = 0; k < n; k++) {
      ASSERT_GE(parts[k], buf.get());
      // A part may point at the terminator, as an empty last part does, but not beyond it.
      ASSERT_LE(parts[k], buf.get() + text.size());
    }
  }
}

TEST(MalformedInput, identityFormsTakeAnyBytes) {
  coretest::TestRNG rng(5);
  for (int i = 0; i < 300; i++) {
    Bytes b = rng.bytes(rng.next() % 130);
    auto buf = exact(b);
    mesh::LocalIdentity id;
    id.readFrom(buf.get(), b.size());

    coretest::MemStream s(b);
    mesh::LocalIdentity from_stream;
    // The stream form needs 96 bytes. MemStream has a timeout of 0, so a short input fails at once
    // instead of waiting.
    ASSERT_EQ(from_stream.readFrom(s), b.size() >= 96);

    // Any 32 bytes as a peer key, any 64 as a signature or a private key.
    Bytes peer = rng.bytes(32), sig = rng.bytes(64), prv = rng.bytes(64);
    uint8_t ss[32];
    id.calcSharedSecret(ss, peer.data());
    EXPECT_FALSE(mesh::Identity(peer.data()).verify(sig.data(), buf.get(), static_cast<int>(b.size())));
    // Clamped means that the low three bits of byte 0 are clear and the top two bits of byte 31
    // are 01. About one random key in 32 passes, and for those the result is left unchecked.
    bool clamped = (prv[0] & 0x07) == 0 && (prv[31] & 0xC0) == 0x40;
    bool ok = mesh::LocalIdentity::validatePrivateKey(prv.data());
    if (!clamped) {
      EXPECT_FALSE(ok) << "a scalar that is not clamped";
    }
  }
}
