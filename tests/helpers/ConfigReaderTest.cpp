// The preferences document: the exact text written for the defaults, every key surviving a write and
// a read, and a reader that on damaged input keeps the values read before the fault and never
// writes outside a field.

#include <BuildInfo.h>
#include <gtest/gtest.h>
#include <helpers/NodePrefs.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "AdminTestSupport.h"

namespace {

// Serialises p into memory and returns the text. The check is an EXPECT because gtest's ASSERT
// macros cannot be used in a function that returns a value, so a failed save is reported and the
// partial text still comes back.
std::string written(NodePrefs& p) {
  StringPrint out;
  EXPECT_TRUE(p.saveSerial(out));
  return out.text;
}

// Loads doc on top of what p already holds: keys the text lacks leave their fields alone. The
// verdict is returned rather than checked, since many callers expect false and then look at what
// was stored before the fault.
bool readInto(NodePrefs& p, const std::string& doc) {
  StringStream in(doc);
  return p.loadSerial(in);
}

// The whole text is compared, so a new key, another key order or another number format fails here
// until the expected document is changed with it.
TEST(PrefsDocument, defaultsAreWrittenAsOneExactLine) {
  NodePrefs p;
  p.setRoomServerDefaults();
  p.advert_interval = 0; // what the commands' save does to the default interval
  EXPECT_EQ(written(p), defaultPrefsDocument());
}

// Two records are used so that nothing can pass by simply staying in memory: b only knows what
// travelled through the text. A new preference needs a line in both halves of this test.
TEST(PrefsDocument, everyKeySurvivesAWriteAndARead) {
  NodePrefs a;
  // Quotes and a backslash would end or corrupt the string if the writer did not escape them.
  StrHelper::strncpy(a.node_name, "Hut \"7\" \\ east", sizeof(a.node_name));
  StrHelper::strncpy(a.password, "pw1", sizeof(a.password));
  StrHelper::strncpy(a.guest_password, "gp2", sizeof(a.guest_password));
  StrHelper::strncpy(a.owner_info, "line one\nline two\r", sizeof(a.owner_info));
  // This is the raw field, not minutes: the set command halves what it is given, so 60 here stands
  // for 120 minutes.
  a.advert_interval = 60;
  a.flood_advert_interval = 12;
  // The check below allows only a few units in the last place of a double, so the writer has to
  // print every digit of this coordinate.
  a.node_lat = 51.123456;
  a.node_lon = -0.5;
  // The floats in this record are exact binary fractions, so their short decimal text loses
  // nothing.
  a.freq = 433.125f;
  a.bw = 250;
  a.sf = 11;
  a.cr = 7;
  a.cad_enabled = 1;
  a.interference_threshold = 14;
  a.rx_boosted_gain = 1;
  a.radio_fem_rxgain = 1;
  a.radio_fem_txgain = 1;
  a.tx_power_dbm = -5;
  a.airtime_factor = 2.5f;
  a.rx_delay_base = 3.25f;
  a.tx_delay_factor = 1.5f;
  a.direct_tx_delay_factor = 0.75f;
  a.agc_reset_interval = 3;
  a.path_hash_mode = 2;
  a.multi_acks = 1;
  a.bridge_enabled = 1;
  a.bridge_delay = 10000;
  a.bridge_pkt_src = 1;
  a.bridge_baud = 115200;
  a.bridge_channel = 14;
  StrHelper::strncpy(a.bridge_secret, "s3cret", sizeof(a.bridge_secret));
  a.gps_enabled = 1;
  // Above 2147483647, so a reader going through a signed 32-bit number would not bring it back.
  a.gps_interval = 4000000000u;
  a.advert_loc_policy = 1;
  a.adc_multiplier = 1.25f;
  a.powersaving_enabled = 1;
  a.disable_fwd = 1;
  a.flood_max = 40;
  a.flood_max_unscoped = 30;
  a.flood_max_advert = 20;
  a.loop_detect = 3;
  a.allow_read_only = 1;

  NodePrefs b;
  // ASSERT, because after a failed load the comparisons below would only repeat the same failure
  // many times.
  ASSERT_TRUE(readInto(b, written(a)));
  EXPECT_STREQ(b.node_name, a.node_name);
  EXPECT_STREQ(b.password, a.password);
  EXPECT_STREQ(b.guest_password, a.guest_password);
  EXPECT_STREQ(b.owner_info, a.owner_info);
  EXPECT_STREQ(b.bridge_secret, a.bridge_secret);
  EXPECT_EQ(b.advert_interval, 60);
  EXPECT_EQ(b.flood_advert_interval, 12);
  EXPECT_DOUBLE_EQ(b.node_lat, 51.123456);
  EXPECT_DOUBLE_EQ(b.node_lon, -0.5);
  EXPECT_FLOAT_EQ(b.freq, 433.125f);
  EXPECT_FLOAT_EQ(b.bw, 250);
  EXPECT_EQ(b.sf, 11);
  EXPECT_EQ(b.cr, 7);
  EXPECT_EQ(b.cad_enabled, 1);
  EXPECT_EQ(b.interference_threshold, 14);
  EXPECT_EQ(b.rx_boosted_gain, 1);
  EXPECT_EQ(b.radio_fem_rxgain, 1);
  EXPECT_EQ(b.radio_fem_txgain, 1);
  EXPECT_EQ(b.tx_power_dbm, -5);
  EXPECT_FLOAT_EQ(b.airtime_factor, 2.5f);
  EXPECT_FLOAT_EQ(b.rx_delay_base, 3.25f);
  EXPECT_FLOAT_EQ(b.tx_delay_factor, 1.5f);
  EXPECT_FLOAT_EQ(b.direct_tx_delay_factor, 0.75f);
  EXPECT_EQ(b.agc_reset_interval, 3);
  EXPECT_EQ(b.path_hash_mode, 2);
  EXPECT_EQ(b.multi_acks, 1);
  EXPECT_EQ(b.bridge_enabled, 1);
  EXPECT_EQ(b.bridge_delay, 10000);
  EXPECT_EQ(b.bridge_pkt_src, 1);
  EXPECT_EQ(b.bridge_baud, 115200u);
  EXPECT_EQ(b.bridge_channel, 14);
  EXPECT_EQ(b.gps_enabled, 1);
  EXPECT_EQ(b.gps_interval, 4000000000u);
  EXPECT_EQ(b.advert_loc_policy, 1);
  EXPECT_FLOAT_EQ(b.adc_multiplier, 1.25f);
  EXPECT_EQ(b.powersaving_enabled, 1);
  EXPECT_EQ(b.disable_fwd, 1);
  EXPECT_EQ(b.flood_max, 40);
  EXPECT_EQ(b.flood_max_unscoped, 30);
  EXPECT_EQ(b.flood_max_advert, 20);
  EXPECT_EQ(b.loop_detect, 3);
  EXPECT_EQ(b.allow_read_only, 1);
  // A second write of what was read is the same text.
  EXPECT_EQ(written(b), written(a));
}

// A record of the kinds the preferences do not use.
struct KindsRecord : ConfigSerializer {
  bool on = true;
  // -70000 does not fit 16 bits and the -300 below does not fit 8, so a value handled at too small
  // a width comes out changed.
  int wide = -70000;
  short narrow = -300;
  // The middle byte needs its leading zero in hex, and the outer two have the top bit set, which
  // would show sign extension.
  uint8_t blob[3] = {0xAB, 0x01, 0xFF};
  // One description serves both directions: saveSerial and loadSerial on this record both work
  // from these calls, and their order is the order of the keys in the text.
  void structure() override {
    def("on", on);
    def("wide", wide);
    def("narrow", narrow);
    def("blob", blob, sizeof(blob));
  }
};

TEST(PrefsDocument, boolIntAndBlobKinds) {
  KindsRecord k;
  StringPrint out;
  ASSERT_TRUE(k.saveSerial(out));
  EXPECT_EQ(out.text, "{on:true,wide:-70000,narrow:-300,blob:\"AB01FF\"}");

  // Quoted scalars and lower-case hex are accepted although the writer produces neither. A number
  // too wide for its field does not fail the read either: 70000 - 65536 = 4464 is what the short
  // keeps.
  StringStream in("{on:\"false\",wide:\"12\",narrow:70000,blob:\"0a0b0c\"}");
  ASSERT_TRUE(k.loadSerial(in));
  EXPECT_FALSE(k.on);
  EXPECT_EQ(k.wide, 12);
  EXPECT_EQ(k.narrow, 4464); // 70000 cut to 16 bits
  EXPECT_EQ(std::vector<uint8_t>(k.blob, k.blob + 3), (std::vector<uint8_t>{0x0A, 0x0B, 0x0C}));

  // A blob is filled only from exactly twice its length in hex digits; otherwise it reads as zeros.
  for (const char* doc : {"{on:7,blob:\"0a0b\"}", "{on:7,blob:\"0a0z0c\"}"}) {
    SCOPED_TRACE(doc);
    StringStream bad(doc);
    // Reset to false so that the true expected below can only come from the 7 in the document: a
    // non-zero number reads as true.
    k.on = false;
    // A malformed blob does not fail the document. The first text has 4 digits where 6 are needed,
    // the second has 6 characters but one is not a hex digit. The blob held 0A 0B 0C before the
    // loop, so zeros mean it was cleared, not left as it was.
    ASSERT_TRUE(k.loadSerial(bad));
    EXPECT_TRUE(k.on);
    EXPECT_EQ(std::vector<uint8_t>(k.blob, k.blob + 3), (std::vector<uint8_t>{0, 0, 0}));
  }
}

// One damaged or unusual text with the verdict expected from the reader and a look at the fields
// afterwards. The check runs for failing documents too, as they must keep what was read before the
// fault.
struct ReaderCase {
  const char* what;
  // A std::string and not a C string, because two of the documents contain NUL bytes and need an
  // explicit length.
  std::string doc;
  bool ok;
  std::function<void(const NodePrefs&)> check;
};

// Builds keys and values that sit exactly on a length limit or one past it.
std::string repeat(char c, size_t n) {
  return std::string(n, c);
}

// The pairs of long inputs fix the limits: a key may have 15 characters and not 16, a value 127
// and not 128, and groups may nest seven deep below the outer object and not eight. A value within
// the token limit but longer than its field is cut, as 40 characters of name become 31 plus the
// terminator.
TEST(PrefsReader, damagedAndUnusualDocuments) {
  const std::vector<ReaderCase> cases = {
      {"blanks between tokens and quoted numbers", "{ \n\tname: \"X\" ,\r\n radio:{ sf: \"9\" ,tx: -7 } }\n",
       true,
       [](const NodePrefs& p) {
         EXPECT_STREQ(p.node_name, "X");
         EXPECT_EQ(p.sf, 9);
         EXPECT_EQ(p.tx_power_dbm, -7);
       }},
      {"the four escapes", "{name:\"A\\\"B\\\\C\\nD\"}", true,
       [](const NodePrefs& p) { EXPECT_STREQ(p.node_name, "A\"B\\C\nD"); }},
      {"an unknown escape fails after the values before it", "{name:\"a\",guest:\"b\\tc\"}", false,
       [](const NodePrefs& p) {
         // The name was complete before the fault and stays. The guest password keeps its preset,
         // so a string reaches its field only once it has been read to the end.
         EXPECT_STREQ(p.node_name, "a");
         EXPECT_STREQ(p.guest_password, "gst");
       }},
      {"empty object", "{}", false, [](const NodePrefs&) {}},
      {"comma before the brace", "{name:\"x\",}", false,
       [](const NodePrefs& p) { EXPECT_STREQ(p.node_name, "x"); }},
      {"key with a digit", "{f2:1}", false, [](const NodePrefs&) {}},
      {"quoted key", "{\"name\":\"x\"}", false,
       [](const NodePrefs& p) { EXPECT_STREQ(p.node_name, "Room"); }},
      {"upper case in a bare value", "{radio:{cad:ON}}", false,
       [](const NodePrefs& p) { EXPECT_EQ(p.cad_enabled, 5); }},
      {"bare true in a number field", "{radio:{cad:true}}", true,
       [](const NodePrefs& p) { EXPECT_EQ(p.cad_enabled, 0); }},
      {"string longer than its field", "{name:\"" + repeat('n', 40) + "\"}", true,
       [](const NodePrefs& p) { EXPECT_EQ(std::string(p.node_name), repeat('n', 31)); }},
      {"owner text of the longest token", "{owner:\"" + repeat('o', 127) + "\"}", true,
       [](const NodePrefs& p) { EXPECT_EQ(std::string(p.owner_info), repeat('o', 119)); }},
      {"string over the token limit", "{name:\"a\",owner:\"" + repeat('o', 128) + "\"}", false,
       [](const NodePrefs& p) {
         // 128 characters is one more than a token holds. The owner text is dropped whole instead
         // of being stored cut.
         EXPECT_STREQ(p.node_name, "a");
         EXPECT_STREQ(p.owner_info, "");
       }},
      {"bare value over the token limit", "{radio:{sf:" + repeat('1', 128) + "}}", false,
       [](const NodePrefs& p) { EXPECT_EQ(p.sf, 5); }},
      {"key of the longest length, unknown", "{" + repeat('k', 15) + ":1,name:\"b\"}", true,
       [](const NodePrefs& p) { EXPECT_STREQ(p.node_name, "b"); }},
      {"key over the limit", "{" + repeat('k', 16) + ":1}", false, [](const NodePrefs&) {}},
      {"seven levels are read", "{a:{b:{c:{d:{e:{f:{g:1}}}}}},name:\"deep\"}", true,
       [](const NodePrefs& p) { EXPECT_STREQ(p.node_name, "deep"); }},
      {"eight levels fail", "{name:\"d\",a:{b:{c:{d:{e:{f:{g:{h:1}}}}}}}}", false,
       [](const NodePrefs& p) { EXPECT_STREQ(p.node_name, "d"); }},
      {"unknown keys and groups are skipped", "{zz:1,name:\"n\",radio:{zz:{q:1},sf:7},qq:{sf:9}}", true,
       [](const NodePrefs& p) {
         // Skipping the unknown group inside radio must return to radio, or the sf after it would
         // be missed. The sf inside qq must not reach the real field, so 7 stays.
         EXPECT_STREQ(p.node_name, "n");
         EXPECT_EQ(p.sf, 7);
       }},
      {"keys in the wrong group are ignored", "{sf:9,radio:{name:\"z\"},bridge:{sf:10}}", true,
       [](const NodePrefs& p) {
         // A key counts only at its own place in the tree: sf belongs to radio and name to the
         // outer object.
         EXPECT_EQ(p.sf, 5);
         EXPECT_STREQ(p.node_name, "Room");
       }},
      {"a group key with a plain value matches no member", "{radio:{sf:9},radio:7}", true,
       [](const NodePrefs& p) { EXPECT_EQ(p.sf, 9); }},
      {"a value nested below a plain key", "{name:{x:\"a\"}}", true,
       [](const NodePrefs& p) { EXPECT_STREQ(p.node_name, "Room"); }},
      {"a key may follow a closed group without a comma", "{radio:{sf:6}name:\"c\"}", true,
       [](const NodePrefs& p) {
         EXPECT_EQ(p.sf, 6);
         EXPECT_STREQ(p.node_name, "c");
       }},
      {"truncated in a value", "{name:\"abc\",radio:{sf:9", false,
       [](const NodePrefs& p) {
         EXPECT_STREQ(p.node_name, "abc");
         // The 9 has neither a comma nor a brace after it, so it might be the start of a longer
         // number and is not stored.
         EXPECT_EQ(p.sf, 5);
       }},
      {"truncated in a string", "{name:\"ab", false,
       [](const NodePrefs& p) { EXPECT_STREQ(p.node_name, "Room"); }},
      {"extra closing brace", "{name:\"a\"}}", false,
       [](const NodePrefs& p) { EXPECT_STREQ(p.node_name, "a"); }},
      {"trailing garbage", "{name:\"a\"}xyz", false,
       [](const NodePrefs& p) { EXPECT_STREQ(p.node_name, "a"); }},
      {"empty file", "", false, [](const NodePrefs&) {}},
      {"binary garbage", std::string("\x00\xff{\x01", 4), false, [](const NodePrefs&) {}},
      {"blob-free document with NUL inside a string", std::string("{name:\"a\0b\"}", 12), true,
       [](const NodePrefs& p) { EXPECT_STREQ(p.node_name, "a"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    NodePrefs p;
    // The presets are values the cases can tell from a stored one. With cad_enabled at 5, a bare
    // true that reads as 0 differs from a field never touched.
    StrHelper::strncpy(p.node_name, "Room", sizeof(p.node_name));
    StrHelper::strncpy(p.guest_password, "gst", sizeof(p.guest_password));
    p.sf = 5;
    p.cad_enabled = 5;
    EXPECT_EQ(readInto(p, c.doc), c.ok);
    c.check(p);
  }
}

TEST(PrefsReader, randomBytesNeverLeaveAStringUnterminated) {
  // A fixed seed makes the 300 documents the same on every run, so a failure can be repeated.
  uint32_t seed = 12345;
  for (int round = 0; round < 300; round++) {
    std::string doc = "{name:\"";
    for (int i = 0; i < 200; i++) {
      // Unsigned arithmetic wraps at 32 bits by definition. The index below uses the upper half
      // because the low bits of such a generator repeat after a short period.
      seed = seed * 1103515245u + 12345u;
      const char alphabet[] = "{}:,\"\\ abcnr019-._xyzRADIO\n\t";
      // The subtraction leaves out the literal's terminating NUL.
      doc.push_back(alphabet[(seed >> 16) % (sizeof(alphabet) - 1)]);
    }
    NodePrefs p;
    // The verdict is ignored: a random text may be accepted or refused, and only the fields matter
    // here.
    readInto(p, doc);
    // A length below the field's size means that a terminator lies inside the field.
    EXPECT_LT(strlen(p.node_name), sizeof(p.node_name));
    EXPECT_LT(strlen(p.owner_info), sizeof(p.owner_info));
    EXPECT_LT(strlen(p.bridge_secret), sizeof(p.bridge_secret));
  }
}

TEST(PrefsReader, sanitiseMendsOnlyWhatWouldBreakTheNode) {
  NodePrefs p;
  // The load succeeds with all of these values, because the reader judges only the form of the
  // text. Ranges are the business of sanitize, which has to be called after it.
  ASSERT_TRUE(readInto(p, "{lat:nan,lon:-99999,radio:{af:-3,sf:40,cr:2,bw:3,hash_mode:7,multi_ack:200,cad:5},"
                          "repeat:{disable:9,f_max:200,f_max_uns:65,loop:8},adv_int:200,f_adv_int:2}"));
  p.sanitize();
  // Radio parameters the chip cannot take, flags, the path hash mode and the extra acks' count.
  EXPECT_EQ(p.sf, 12);
  // Out-of-range values move to the nearest bound and not to the default: sf 40 becomes 12, cr 2
  // becomes 5, bw 3 becomes 7, hash_mode 7 becomes 2 and multi_ack 200 becomes 15.
  EXPECT_EQ(p.cr, 5);
  EXPECT_EQ(p.bw, 7.0f);
  EXPECT_EQ(p.path_hash_mode, 2);
  EXPECT_EQ(p.multi_acks, 15);
  EXPECT_EQ(p.cad_enabled, 1);
  EXPECT_EQ(p.disable_fwd, 1);
  // A number that is not finite: the default.
  EXPECT_EQ(p.node_lat, 0.0);
  // Everything else as written, even where the set command would refuse it.
  EXPECT_EQ(p.airtime_factor, -3.0f);
  EXPECT_EQ(p.flood_max, 200);
  EXPECT_EQ(p.flood_max_unscoped, 65);
  EXPECT_EQ(p.loop_detect, 8);
  EXPECT_EQ(p.advert_interval, 200);
  EXPECT_EQ(p.flood_advert_interval, 2);
  EXPECT_EQ(p.node_lon, -99999.0);

  // The same record is loaded again, so each short document replaces only the keys it names.
  ASSERT_TRUE(readInto(p, "{radio:{af:inf}}"));
  p.sanitize();
  EXPECT_EQ(p.airtime_factor, 1.0f);
  ASSERT_TRUE(readInto(p, "{radio:{af:33574168360,bw:1e20}}"));
  p.sanitize();
  // Huge but finite, so it stays, although the set command refuses this very number. The bandwidth
  // beside it is a radio parameter and is pulled down to 500.
  EXPECT_EQ(p.airtime_factor, 33574168360.0f);
  EXPECT_EQ(p.bw, 500.0f);

  ASSERT_TRUE(readInto(p, "{radio:{rxdelay:-5,f_txdelay:1e30,d_txdelay:nan,bw:nan,freq:-inf}}"));
  p.sanitize();
  EXPECT_EQ(p.rx_delay_base, -5.0f);
  EXPECT_EQ(p.tx_delay_factor, 1e30f);
  // What is not a finite number has no nearest bound, so even the radio parameters go to their
  // defaults here: bw to 62.5, not 7, and freq to 869.618 in spite of the minus sign.
  EXPECT_EQ(p.direct_tx_delay_factor, 0.2f);
  EXPECT_EQ(p.bw, 62.5f);
  EXPECT_EQ(p.freq, 869.618f);
}

} // namespace
