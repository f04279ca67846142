// The codec against the golden datagrams of tests/data/ether-datagrams.json, the table the scenario
// runner's Python decoder reads too: every valid entry encodes to its exact bytes and decodes back to
// its fields, a byte more or less is refused, and every refused entry is refused without a read past
// its end. The messages of simulated time are in the same table.

#include <EtherWire.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

using namespace ether;
using nlohmann::json;

namespace {

using Bytes = std::vector<uint8_t>;

// Parsed once, on the first call, and kept until the program ends, so references into it stay
// valid across tests. A file that cannot be opened leaves the stream without data and json::parse
// throws, which fails the calling test instead of handing it an empty table. The path is joined by
// literal concatenation, so the directory macro has to expand to a string literal.
const json& table() {
  static const json doc = [] {
    std::ifstream in(VARNHOLT_TEST_DATA_DIR "/ether-datagrams.json");
    return json::parse(in);
  }();
  return doc;
}

// Takes two digits per byte: "0aff" gives 10 and 255. The bound is written as i + 1 < size so that
// an empty string gives no bytes without an unsigned underflow; a last digit without a partner is
// left out.
Bytes fromHex(const std::string& s) {
  Bytes b;
  for (size_t i = 0; i + 1 < s.size(); i += 2) b.push_back(uint8_t(std::stoi(s.substr(i, 2), nullptr, 16)));
  return b;
}

// Writes lower-case digits, high nibble first (0xAF becomes "af"), and the tests compare this text
// with the table's string directly, so the table's hex must be lower case too. Comparing text also
// makes a mismatch readable in the failure output.
std::string hex(const uint8_t* b, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; i++) {
    s += digits[b[i] >> 4];
    s += digits[b[i] & 15];
  }
  return s;
}

// Each field is fetched with at(), which throws on a missing key, so an incomplete table entry
// fails the test rather than encoding a default value.
RadioParams paramsOf(const json& j) {
  RadioParams r;
  r.frequency_hz = j.at("frequency_hz");
  r.bandwidth_hz = j.at("bandwidth_hz");
  r.spreading_factor = j.at("spreading_factor");
  r.coding_rate = j.at("coding_rate");
  r.sync_word = j.at("sync_word");
  r.power_dbm = j.at("power_dbm");
  r.preamble_symbols = j.at("preamble_symbols");
  r.flags = j.at("flags");
  return r;
}

// T is deduced as the message's payload array and taken by reference, so the copy lands in the
// caller's struct. Neither the copy nor the cast checks the size: the table's payload has to fit
// the array, and 256 bytes would wrap the length to 0.
template <typename T> void payloadOf(const json& j, T& out, uint8_t& len) {
  const Bytes p = fromHex(j.at("payload"));
  len = uint8_t(p.size());
  std::copy(p.begin(), p.end(), out);
}

Frame frameOf(const json& j) {
  Frame f;
  f.params = paramsOf(j.at("params"));
  f.airtime_us = j.at("airtime_us");
  payloadOf(j, f.payload, f.payload_len);
  return f;
}

// Per message type: how an entry's fields are encoded, and how a datagram is decoded and encoded again
// (the same bytes again mean every field was read back).
struct Codec {
  // The type expected in the decoded header of an entry filed under this name.
  uint8_t type;
  // Writes the datagram into a buffer the caller sizes at MAX_MESSAGE_SIZE and returns its length.
  std::function<size_t(const json&, uint8_t*)> encode;
  // Returns false when the datagram is refused. The node id is passed in because the body decoders
  // do not hand it back, yet the encoders need it to rebuild the header.
  std::function<bool(const uint8_t*, size_t, uint32_t node, uint8_t*, size_t&)> decodeAgain;
};

// M appears only inside the returned lambda, so the caller names it, while the two function types
// are deduced.
template <typename M, typename Decode, typename Encode>
std::function<bool(const uint8_t*, size_t, uint32_t, uint8_t*, size_t&)> again(Decode decode, Encode encode) {
  return [decode, encode](const uint8_t* d, size_t len, uint32_t node, uint8_t* out, size_t& n) {
    M m;
    // For types such as HELLO, m is a plain integer with no initial value, so it may be read only
    // after the decoder has accepted the datagram. On refusal, out and n stay untouched.
    if (!decode(d, len, m)) return false;
    n = encode(out, node, m);
    return true;
  };
}

// The keys are the strings the table uses in "type" and, for refused entries, in "as". A new
// message type in the table needs an entry here, otherwise at() throws in the tests.
const std::map<std::string, Codec>& codecs() {
  static const std::map<std::string, Codec> all = {
      {"HELLO",
       {MSG_HELLO, [](const json& e, uint8_t* b) { return encodeHello(b, e.at("node"), e.at("role")); },
        again<uint8_t>(decodeHello, encodeHello)}},
      {"WELCOME",
       {MSG_WELCOME,
        [](const json& e, uint8_t* b) { return encodeWelcome(b, e.at("node"), e.at("server_time_us")); },
        again<uint64_t>(decodeWelcome, encodeWelcome)}},
      {"BYE",
       {MSG_BYE, [](const json& e, uint8_t* b) { return encodeBye(b, e.at("node")); },
        // BYE has no body: the header and the exact length are all there is to check.
        [](const uint8_t* d, size_t len, uint32_t node, uint8_t* out, size_t& n) {
          Header h;
          // The header is decoded first because h.type means something only once that succeeded;
          // the short-circuit keeps this order.
          if (!decodeHeader(d, len, h) || h.type != MSG_BYE || len != BYE_SIZE) return false;
          n = encodeBye(out, node);
          return true;
        }}},
      {"TX",
       {MSG_TX, [](const json& e, uint8_t* b) { return encodeTx(b, e.at("node"), frameOf(e.at("frame"))); },
        again<Frame>(decodeTx, encodeTx)}},
      {"RX_START",
       {MSG_RX_START,
        [](const json& e, uint8_t* b) {
          RxStart m;
          m.frame_id = e.at("frame_id");
          m.sender_id = e.at("sender_id");
          m.params = paramsOf(e.at("params"));
          m.airtime_us = e.at("airtime_us");
          m.rssi_x10 = e.at("rssi_x10");
          m.snr_x10 = e.at("snr_x10");
          // This message carries the payload's length but not its bytes, so the length comes
          // straight from the table and not through payloadOf.
          m.payload_len = e.at("payload_len");
          return encodeRxStart(b, e.at("node"), m);
        },
        again<RxStart>(decodeRxStart, encodeRxStart)}},
      {"RX_END",
       {MSG_RX_END,
        [](const json& e, uint8_t* b) {
          RxEnd m;
          m.frame_id = e.at("frame_id");
          m.outcome = e.at("outcome");
          m.rssi_x10 = e.at("rssi_x10");
          m.snr_x10 = e.at("snr_x10");
          payloadOf(e, m.payload, m.payload_len);
          return encodeRxEnd(b, e.at("node"), m);
        },
        again<RxEnd>(decodeRxEnd, encodeRxEnd)}},
      {"TAP_TX",
       {MSG_TAP_TX,
        [](const json& e, uint8_t* b) {
          TapTx m;
          m.time_us = e.at("time_us");
          m.frame_id = e.at("frame_id");
          m.frame = frameOf(e.at("frame"));
          return encodeTapTx(b, e.at("node"), m);
        },
        again<TapTx>(decodeTapTx, encodeTapTx)}},
      {"TAP_RX",
       {MSG_TAP_RX,
        [](const json& e, uint8_t* b) {
          // The values are matched to the members by position, not by name, here and in the other
          // brace-initialized messages below. Swapping two of them, say the RSSI and the SNR,
          // would still compile and show up only as a mismatch with the golden bytes.
          TapRx m{e.at("time_us"), e.at("frame_id"), e.at("receiver_id"),
                  e.at("outcome"), e.at("rssi_x10"), e.at("snr_x10")};
          return encodeTapRx(b, e.at("node"), m);
        },
        again<TapRx>(decodeTapRx, encodeTapRx)}},
      {"LINK",
       {MSG_LINK,
        [](const json& e, uint8_t* b) {
          LinkChange m{e.at("a"),        e.at("b"),       e.at("flags"),
                       e.at("rssi_x10"), e.at("snr_x10"), e.at("loss_permille")};
          return encodeLink(b, e.at("node"), m);
        },
        again<LinkChange>(decodeLink, encodeLink)}},
      {"LATE",
       {MSG_LATE,
        [](const json& e, uint8_t* b) {
          LateReport m{e.at("time_us"),      e.at("receptions"), e.at("late"),
                       e.at("threshold_us"), e.at("largest_us"), e.at("dropped")};
          return encodeLate(b, e.at("node"), m);
        },
        again<LateReport>(decodeLate, encodeLate)}},
      {"SIM_WELCOME",
       {MSG_SIM_WELCOME,
        [](const json& e, uint8_t* b) {
          SimWelcome m{e.at("time_us"), e.at("start_epoch_s"), e.at("seed")};
          return encodeSimWelcome(b, e.at("node"), m);
        },
        again<SimWelcome>(decodeSimWelcome, encodeSimWelcome)}},
      {"TIME",
       {MSG_TIME,
        [](const json& e, uint8_t* b) {
          TimeTick m{e.at("time_us"), e.at("seq")};
          return encodeTime(b, e.at("node"), m);
        },
        again<TimeTick>(decodeTime, encodeTime)}},
      {"IDLE",
       {MSG_IDLE,
        [](const json& e, uint8_t* b) {
          IdleReport m{e.at("seq"), e.at("until_us"), e.at("console_bytes")};
          return encodeIdle(b, e.at("node"), m);
        },
        again<IdleReport>(decodeIdle, encodeIdle)}},
      {"CUE",
       {MSG_CUE,
        [](const json& e, uint8_t* b) {
          Cue m{e.at("station"), e.at("kind"), e.at("console_bytes")};
          return encodeCue(b, e.at("node"), m);
        },
        again<Cue>(decodeCue, encodeCue)}},
      {"REFUSED",
       {MSG_REFUSED, [](const json& e, uint8_t* b) { return encodeRefused(b, e.at("node"), e.at("reason")); },
        again<uint8_t>(decodeRefused, encodeRefused)}},
      {"CLOCK",
       {MSG_CLOCK,
        [](const json& e, uint8_t* b) {
          ClockReport m{e.at("time_us"), e.at("real_us"), e.at("speed_limit_x1000"), e.at("stations"),
                        e.at("waiting")};
          return encodeClock(b, e.at("node"), m);
        },
        again<ClockReport>(decodeClock, encodeClock)}},
      {"TAP_CAUSE",
       {MSG_TAP_CAUSE,
        [](const json& e, uint8_t* b) {
          TapCause m{e.at("time_us"),     e.at("frame_id"), e.at("receiver_id"), e.at("cause"),
                     e.at("other_frame"), e.at("other_sf"), e.at("margin_x10")};
          return encodeTapCause(b, e.at("node"), m);
        },
        again<TapCause>(decodeTapCause, encodeTapCause)}},
      {"DUTY",
       {MSG_DUTY,
        [](const json& e, uint8_t* b) {
          // Several neighbours here are plain numbers of similar kind, such as the two band edges,
          // so a member added to or moved in DutyReport must be followed in this list at the same
          // position.
          DutyReport m{e.at("time_us"),      e.at("station_id"),   e.at("frame_id"),
                       e.at("frequency_hz"), e.at("bandwidth_hz"), e.at("band_low_hz"),
                       e.at("band_high_hz"), e.at("limit_ppm"),    e.at("hour_airtime_us"),
                       e.at("flags"),        e.at("breaches")};
          return encodeDuty(b, e.at("node"), m);
        },
        again<DutyReport>(decodeDuty, encodeDuty)}},
  };
  return all;
}

// Exactly the datagram's size on the heap, so that a read past it shows under the sanitizer.
std::unique_ptr<uint8_t[]> exactCopy(const Bytes& b) {
  // An empty message still gets one byte of storage, while the length handed to the decoder
  // remains 0.
  std::unique_ptr<uint8_t[]> p(new uint8_t[b.size() + (b.empty() ? 1 : 0)]);
  std::copy(b.begin(), b.end(), p.get());
  return p;
}

} // namespace

TEST(EtherWire, validDatagramsEncodeExactlyAndDecodeBack) {
  // A floor rather than an exact count: it stops an emptied list from passing with nothing
  // checked, and adding entries needs no change here.
  ASSERT_GE(table().at("valid").size(), 9u);
  for (const json& e : table().at("valid")) {
    SCOPED_TRACE(e.at("name").get<std::string>());
    const Codec& c = codecs().at(e.at("type"));
    const Bytes golden = fromHex(e.at("hex"));
    uint8_t buf[MAX_MESSAGE_SIZE];
    // The encoder runs while the arguments are evaluated, so buf is filled before hex reads it.
    EXPECT_EQ(hex(buf, c.encode(e, buf)), e.at("hex").get<std::string>());

    Header h;
    // Fatal, because the checks below use h. It ends the whole test, so later entries are not
    // tried after such a failure.
    ASSERT_TRUE(decodeHeader(golden.data(), golden.size(), h));
    EXPECT_EQ(h.type, c.type);
    EXPECT_EQ(h.node_id, e.at("node").get<uint32_t>());
    size_t n = 0;
    auto exact = exactCopy(golden);
    ASSERT_TRUE(c.decodeAgain(exact.get(), golden.size(), h.node_id, buf, n));
    EXPECT_EQ(hex(buf, n), e.at("hex").get<std::string>());

    Bytes longer = golden;
    // The added byte is really there to be read, so only a check of the exact length can refuse
    // this copy.
    longer.push_back(0);
    EXPECT_FALSE(c.decodeAgain(longer.data(), longer.size(), h.node_id, buf, n)) << "one byte too many";
    // A datagram that is nothing but a header has no body to cut, so it skips this step.
    if (golden.size() > HEADER_SIZE) {
      auto shorter = exactCopy(Bytes(golden.begin(), golden.end() - 1));
      EXPECT_FALSE(c.decodeAgain(shorter.get(), golden.size() - 1, h.node_id, buf, n)) << "one byte short";
    }
  }
}

TEST(EtherWire, malformedDatagramsAreRefused) {
  ASSERT_GE(table().at("refused").size(), 20u);
  for (const json& e : table().at("refused")) {
    SCOPED_TRACE(e.at("name").get<std::string>());
    const Bytes msg = fromHex(e.at("hex"));
    auto exact = exactCopy(msg);
    Header h;
    // "as" says which check must refuse the bytes: HEADER stands for the header check itself,
    // anything else is a key of codecs().
    if (e.at("as") == "HEADER") {
      EXPECT_FALSE(decodeHeader(exact.get(), msg.size(), h));
      // No decoder takes what the header check refuses.
      for (const auto& [name, c] : codecs()) {
        uint8_t buf[MAX_MESSAGE_SIZE];
        size_t n;
        EXPECT_FALSE(c.decodeAgain(exact.get(), msg.size(), 0, buf, n)) << name;
      }
    } else {
      uint8_t buf[MAX_MESSAGE_SIZE];
      size_t n;
      // Node 0 is only a filler, since it is used for encoding again, which a refusal never
      // reaches.
      EXPECT_FALSE(codecs().at(e.at("as")).decodeAgain(exact.get(), msg.size(), 0, buf, n));
    }
  }
}

TEST(EtherWire, theDefaultMediumIsTheTablesAddress) {
  EXPECT_EQ(table().at("default_medium").get<std::string>(), DEFAULT_ADDRESS);
  // The address exists both joined and as host and port, and the two forms have to change
  // together. The left side is a std::string, so the text is compared and not pointers.
  EXPECT_EQ(std::string(DEFAULT_HOST) + ":" + std::to_string(DEFAULT_PORT), DEFAULT_ADDRESS);
}

TEST(EtherWire, fullPayloadFitsTheLargestMessage) {
  TapTx m;
  m.frame.params = RadioParams{869'525'000, 62'500, 8, 5, 0x12, -9, 32, FRAME_CRC_ON};
  // The payload's content is not set or compared, as only the sizes matter here. The length field
  // is a uint8_t, so MAX_PAYLOAD can be at most 255.
  m.frame.payload_len = MAX_PAYLOAD;
  uint8_t b[MAX_MESSAGE_SIZE];
  // Equality, not just an upper bound: a full TAP_TX fills the buffer to its last byte, so growing
  // this message means raising MAX_MESSAGE_SIZE with it, which sizes the buffers throughout these
  // tests.
  EXPECT_EQ(encodeTapTx(b, 1, m), MAX_MESSAGE_SIZE);
  TapTx back;
  EXPECT_TRUE(decodeTapTx(b, MAX_MESSAGE_SIZE, back));
  EXPECT_EQ(back.frame.payload_len, MAX_PAYLOAD);
}
