// The room protocol's codec writes every golden message of tests/data/room-messages.json byte for
// byte from its fields, and reads the fields back from the bytes.

#include <helpers/RoomProtocol.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

namespace {

using nlohmann::json;
using namespace room;

// Takes two digits at a time, so "0aff" gives 0x0A, 0xFF. An odd last digit is dropped, and
// std::stoi throws on a pair such as "zz", which fails the test.
std::vector<uint8_t> fromHex(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// Writes the high half of each byte first and in lower case. Results are compared as strings, so
// the golden hex must be lower case too.
std::string toHex(const uint8_t* data, size_t len) {
  static const char DIGITS[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < len; i++) {
    out += DIGITS[data[i] >> 4];
    out += DIGITS[data[i] & 15];
  }
  return out;
}

// Lowest byte first: 01 02 00 00 gives 0x0201 = 513. With fewer than four bytes, at() throws
// instead of reading past the end.
uint32_t le32Of(const std::vector<uint8_t>& b) {
  return uint32_t(b.at(0)) | uint32_t(b.at(1)) << 8 | uint32_t(b.at(2)) << 16 | uint32_t(b.at(3)) << 24;
}

// A missing field makes at() throw, so an incomplete golden message fails the test instead of
// passing as zero.
uint32_t u32(const json& f, const char* name) {
  return f.at(name).get<uint32_t>();
}
// Keeps the low eight bits only: 255 stays 255, 256 would become 0.
uint8_t u8(const json& f, const char* name) {
  return uint8_t(f.at(name).get<unsigned>());
}

// A receipts response's clients and posts, from its fields.
struct ReceiptsFields {
  std::vector<ReceiptClient> clients;
  // Owns the characters that the text pointers in posts refer to, so it must outlive them. A copy
  // of this struct would have posts still pointing into the original's strings.
  std::vector<std::string> texts;
  std::vector<ReceiptPost> posts;

  explicit ReceiptsFields(const json& f) {
    for (const json& c : f.at("clients")) {
      ReceiptClient rc;
      std::vector<uint8_t> key = fromHex(c.at("key_prefix"));
      std::copy(key.begin(), key.end(), rc.key_prefix);
      rc.held = c.at("held").get<bool>();
      clients.push_back(rc);
    }
    // Every text is stored before the first c_str() is taken. Adding strings in the loop below
    // could move earlier ones to new storage and leave their posts with dangling pointers.
    for (const json& p : f.at("posts")) texts.push_back(p.at("text"));
    size_t i = 0;
    for (const json& p : f.at("posts")) {
      ReceiptPost rp;
      rp.timestamp = u32(p, "timestamp");
      // The list of bit numbers becomes a mask: [0, 2] adds 1 and 4, which makes 5.
      for (const json& bit : p.at("have")) rp.have |= 1u << bit.get<unsigned>();
      rp.text = texts[i++].c_str();
      posts.push_back(rp);
    }
  }
};

// The message built from its fields.
std::vector<uint8_t> build(const std::string& kind, const json& f) {
  uint8_t out[MAX_MESSAGE_DATA + 1] = {};
  size_t n = 0;
  if (kind == "login") {
    // The temporary string lives until the end of the whole statement, so its c_str() is valid
    // throughout the call.
    n = buildLogin(out, u32(f, "timestamp"), u32(f, "sync_since"),
                   f.at("password").get<std::string>().c_str());
  } else if (kind == "text") {
    n = buildText(out, u32(f, "timestamp"), u8(f, "kind"), u8(f, "attempt"),
                  f.at("text").get<std::string>().c_str());
  } else if (kind == "request") {
    std::vector<uint8_t> body = fromHex(f.at("body"));
    n = buildRequest(out, u32(f, "timestamp"), u8(f, "code"), body.data(), body.size());
  } else if (kind == "push") {
    std::vector<uint8_t> key = fromHex(f.at("author_key"));
    n = buildPush(out, u32(f, "post_timestamp"), u8(f, "attempt"), key.data(),
                  f.at("text").get<std::string>().c_str());
  } else if (kind == "login_response") {
    std::vector<uint8_t> random = fromHex(f.at("random"));
    n = buildLoginResponse(out, u32(f, "server_time"), u8(f, "permissions"), random.data());
  } else if (kind == "sync_ack") {
    n = buildSyncAck(out, u32(f, "code"), u8(f, "unseen"));
  } else if (kind == "admin_entry") {
    std::vector<uint8_t> key = fromHex(f.at("key"));
    n = buildAdminEntry(out, key.data(), u8(f, "permissions"));
  } else if (kind == "receipts_request") {
    n = buildReceiptsRequest(out, u32(f, "timestamp"), u8(f, "max_posts"), u32(f, "before"));
  } else if (kind == "receipts") {
    ReceiptsFields r(f);
    // No valid count is -1, so a builder that leaves it unset fails the check below, as does one
    // that had no room for every golden post.
    int written = -1;
    n = buildReceipts(out, sizeof(out), u32(f, "echo"), r.clients.data(), int(r.clients.size()),
                      r.posts.data(), int(r.posts.size()), f.at("more").get<bool>(), &written);
    EXPECT_EQ(written, int(r.posts.size()));
  } else {
    // Here n is still 0, so the caller gets an empty message and its hex comparison fails as well.
    // ASSERT macros can't be used in a function that returns a value.
    ADD_FAILURE() << "no builder for " << kind;
  }
  return std::vector<uint8_t>(out, out + n);
}

// The fields read back, where the protocol has a reader for the message.
void expectReadBack(const std::string& kind, const json& f, std::vector<uint8_t> data) {
  // Taken before the spare byte is added, so the readers are told the real length. The vector is
  // passed by value, so whatever they write stays in this copy.
  size_t len = data.size();
  data.push_back(0x7E); // the byte a reader may write past the data
  if (kind == "login") {
    LoginRequest r;
    // A failed ASSERT returns from this function only; the test then goes on with the next golden
    // message.
    ASSERT_TRUE(readLogin(data.data(), len, r));
    EXPECT_EQ(r.timestamp, u32(f, "timestamp"));
    EXPECT_EQ(r.sync_since, u32(f, "sync_since"));
    EXPECT_EQ(std::string(r.password), f.at("password").get<std::string>());
  } else if (kind == "text" || kind == "push") {
    // A push is read by the same reader as a text. It has no "kind" field: it must come back as
    // TEXT_KIND_SIGNED, with its time taken from "post_timestamp".
    TextFields t;
    ASSERT_TRUE(readText(data.data(), len, t));
    EXPECT_EQ(t.header.timestamp, u32(f, kind == "push" ? "post_timestamp" : "timestamp"));
    EXPECT_EQ(t.header.kind, kind == "push" ? TEXT_KIND_SIGNED : u8(f, "kind"));
    EXPECT_EQ(t.header.attempt, u8(f, "attempt"));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(t.text), t.text_len),
              f.at("text").get<std::string>());
    if (kind == "push") {
      // Four bytes are eight hex digits, so only the start of the author's key is compared.
      EXPECT_EQ(toHex(t.author_prefix, 4), f.at("author_key").get<std::string>().substr(0, 8));
    }
  } else if (kind == "request") {
    RequestHeader h;
    ASSERT_TRUE(readRequestHeader(data.data(), len, h));
    EXPECT_EQ(h.timestamp, u32(f, "timestamp"));
    EXPECT_EQ(h.code, u8(f, "code"));
    // A sync request's body starts with the sync point, lowest byte first. syncPointOf takes the
    // whole message, not the header read above.
    if (h.code == REQUEST_SYNC) {
      EXPECT_EQ(syncPointOf(data.data(), len), le32Of(fromHex(f.at("body"))));
    }
  } else if (kind == "login_response") {
    LoginResponse r;
    ASSERT_TRUE(readLoginResponse(data.data(), len, r));
    EXPECT_EQ(r.server_time, u32(f, "server_time"));
    EXPECT_EQ(r.permissions, u8(f, "permissions"));
    // Admin needs both low bits set, read-only needs the whole byte to be zero: 3 is admin, 0 is
    // read-only, and 1, 2 or 4 are neither.
    EXPECT_EQ(r.admin, (u8(f, "permissions") & 3) == 3);
    EXPECT_EQ(r.read_only, u8(f, "permissions") == 0);
  } else if (kind == "receipts_request") {
    ReceiptsRequest r;
    ASSERT_TRUE(readReceiptsRequest(data.data(), len, r));
    EXPECT_EQ(r.max_posts, u8(f, "max_posts"));
    EXPECT_EQ(r.before, u32(f, "before"));
  } else if (kind == "receipts") {
    Receipts r;
    ASSERT_TRUE(readReceipts(data.data(), len, r));
    ReceiptsFields want(f);
    EXPECT_EQ(r.echo, u32(f, "echo"));
    EXPECT_EQ(r.more, f.at("more").get<bool>());
    // Must be an ASSERT: the loop below indexes the wanted clients by the count that was read.
    ASSERT_EQ(r.n_clients, int(want.clients.size()));
    for (int i = 0; i < r.n_clients; i++) {
      EXPECT_EQ(toHex(r.clients[i].key_prefix, 4), toHex(want.clients[size_t(i)].key_prefix, 4));
      EXPECT_EQ(r.clients[i].held, want.clients[size_t(i)].held);
    }
    ASSERT_EQ(r.n_posts, int(want.posts.size()));
    for (int i = 0; i < r.n_posts; i++) {
      EXPECT_EQ(r.posts[i].timestamp, want.posts[size_t(i)].timestamp);
      EXPECT_EQ(r.posts[i].have, want.posts[size_t(i)].have);
      // Compared with the separate "snippets" list, matched by index, and not with the text the
      // post was built from.
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.posts[i].snippet), r.posts[i].snippet_len),
                f.at("snippets").at(size_t(i)).get<std::string>());
    }
  }
}

TEST(RoomMessageCodec, everyGoldenMessageIsWrittenAndReadAsRecorded) {
  std::ifstream in(std::string(VARNHOLT_TEST_DATA_DIR) + "/room-messages.json");
  ASSERT_TRUE(in.good());
  json table = json::parse(in);
  // Guards against a table that lost its messages, with which the loop would pass having checked
  // little or nothing.
  ASSERT_GE(table.at("messages").size(), 10u);
  for (const json& m : table.at("messages")) {
    std::string kind = m.at("message");
    SCOPED_TRACE(kind + ": " + m.at("what").get<std::string>());
    std::vector<uint8_t> built = build(kind, m.at("fields"));
    EXPECT_EQ(toHex(built.data(), built.size()), m.at("hex").get<std::string>());
    // Reads the recorded bytes, not the ones just built, so a mistake shared by builder and reader
    // can't cancel itself out.
    expectReadBack(kind, m.at("fields"), fromHex(m.at("hex")));
  }
}

TEST(RoomMessageCodec, readersRefuseMessagesTooShortForThem) {
  uint8_t data[16] = {};
  LoginRequest login;
  TextFields text;
  RequestHeader request;
  LoginResponse response;
  EXPECT_FALSE(readLogin(data, LOGIN_HEADER_SIZE - 1, login));
  EXPECT_FALSE(readText(data, TEXT_HEADER_SIZE - 1, text));
  data[4] = textFlags(TEXT_KIND_SIGNED, 0); // a push needs its author prefix too
  EXPECT_FALSE(readText(data, PUSH_HEADER_SIZE - 1, text));
  // The timestamp alone fills these four bytes, which leaves none for the code.
  EXPECT_FALSE(readRequestHeader(data, 4, request));
  EXPECT_FALSE(readLoginResponse(data, LOGIN_RESPONSE_SIZE - 1, response));
  // There is no success flag here: a request too short to hold a sync point yields 0.
  EXPECT_EQ(syncPointOf(data, SYNC_REQUEST_SIZE - 1), 0u);
}

// A response's posts stop where the room for them ends, and say that more are left; one whose
// counts promise more than its bytes hold is refused.
TEST(RoomMessageCodec, receiptsFitTheRoomTheyAreGivenAndAreReadOnlyWhole) {
  ReceiptClient clients[2];
  clients[0].key_prefix[0] = 0xAA;
  clients[1].key_prefix[0] = 0xBB;
  ReceiptPost posts[3];
  for (uint32_t i = 0; i < 3; i++) {
    posts[i].timestamp = 100 - i;
    posts[i].have = 1;
    posts[i].text = "twelve bytes";
  }
  // 7 header, 8 keys, 1 bitmap; each post 4 + 1 + 1 + 12 = 18.
  uint8_t out[64] = {};
  int written = -1;
  // The room given is 52 bytes: two posts fill it exactly, and a third would need 70. The caller
  // passes false for more, yet true is read back below, because a post was left out.
  size_t n = buildReceipts(out, 16 + 2 * 18, 7, clients, 2, posts, 3, false, &written);
  EXPECT_EQ(n, 16u + 2 * 18);
  EXPECT_EQ(written, 2);
  Receipts r;
  ASSERT_TRUE(readReceipts(out, n, r));
  EXPECT_EQ(r.n_posts, 2);
  EXPECT_TRUE(r.more);
  EXPECT_FALSE(readReceipts(out, n - 1, r)) << "the last post's text is cut short";
  // One byte less than the 16 that header, keys and bitmap need, so nothing is built and the size
  // is 0.
  EXPECT_EQ(buildReceipts(out, 15, 7, clients, 2, posts, 3, false), 0u) << "not even the clients fit";
  out[5] = MAX_RECEIPT_POSTS + 1;
  EXPECT_FALSE(readReceipts(out, sizeof(out), r));

  uint8_t request[16] = {};
  ReceiptsRequest rr;
  // Both requests built here have an empty body and differ only in their code, so it is the code
  // that gets this one refused.
  size_t len = buildRequest(request, 5, REQUEST_STATS, nullptr, 0);
  EXPECT_FALSE(readReceiptsRequest(request, len, rr)) << "another request";
  len = buildRequest(request, 5, REQUEST_RECEIPTS, nullptr, 0);
  ASSERT_TRUE(readReceiptsRequest(request, len, rr));
  EXPECT_EQ(rr.max_posts, 0) << "no body: as many as fit";
  EXPECT_EQ(rr.before, 0u);
}

} // namespace
