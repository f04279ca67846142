// The topology file sets the default link and the listed links; anything malformed is refused with a
// message that says where. The command line takes only what it documents; LINK senders must be local.

#include "medium/Json.h"
#include "medium/Topology.h"
#include "server/EtherServer.h"
#include "server/Options.h"

#include <gtest/gtest.h>

using namespace ether;

namespace {

// Scales rssi and snr to tenths in an int16_t, so params(-90.5, 2, 0.25) holds -905, 20 and 0.25.
// The cast drops any fraction left after the multiplication instead of rounding, so new test
// values should have at most one decimal.
LinkParams params(double rssi, double snr, double loss) {
  return LinkParams{int16_t(rssi * 10), int16_t(snr * 10), loss};
}

} // namespace

TEST(Topology, defaultsAndListedLinks) {
  const char* text = R"({
    "default_link": {"rssi": -90.5, "snr": 2, "loss": 0.25},
    "links": [
      {"a": 1, "b": 2, "rssi": -60, "snr": 12.3, "loss": 0},
      {"a": 3, "b": 4, "oneway": true},
      {"a": 5, "b": 6, "snr": -7.5, "oneway": false},
      {"a": 4294967295, "b": 0, "rssi": -100}
    ]
  })";
  // One parse fills the table and the lookups below only read it. They cover both directions of a
  // link, since an entry applies both ways unless "oneway" is true.
  LinkTable t;
  std::string err;
  ASSERT_TRUE(parseTopology(text, t, err)) << err;
  EXPECT_EQ(t.lookup(1, 2), params(-60, 12.3, 0));
  EXPECT_EQ(t.lookup(2, 1), params(-60, 12.3, 0));
  EXPECT_EQ(t.lookup(3, 4), params(-90.5, 2, 0.25)) << "unlisted fields come from the default link";
  // With "oneway" the entry covers 3 to 4 only. The reverse pair counts as unlisted and falls back
  // to the default link, which is not the same as having no link.
  EXPECT_EQ(t.lookup(4, 3), params(-90.5, 2, 0.25)) << "the default still links the other way";
  EXPECT_EQ(t.lookup(6, 5), params(-90.5, -7.5, 0.25));
  // Asks for the last entry backwards, with the smallest and largest 32-bit ids. Only rssi was
  // listed, so snr 2 and loss 0.25 come from the default link.
  EXPECT_EQ(t.lookup(0, 4294967295u), params(-100, 2, 0.25));
  EXPECT_EQ(t.lookup(7, 8), params(-90.5, 2, 0.25));
  // A node never hears itself: the default link covers unlisted pairs such as 7 and 8, but not a
  // pair of equal ids.
  EXPECT_EQ(t.lookup(7, 7), std::nullopt);
}

TEST(Topology, nullDefaultLinksOnlyWhatIsListed) {
  LinkTable t;
  std::string err;
  ASSERT_TRUE(parseTopology(R"({"default_link": null, "links": [{"a": 1, "b": 2, "oneway": true},
                                {"a": 1, "b": 2, "rssi": -50, "oneway": true}]})",
                            t, err))
      << err;
  // With a null default link there is nothing in the file to fill the missing fields from, so snr
  // 10 and loss 0 are the built-in values, the same ones an empty topology gives.
  EXPECT_EQ(t.lookup(1, 2), params(-50, 10, 0)) << "a later entry replaces an earlier one";
  // Both entries are one way and the default is null, so the reverse direction has no link at all,
  // unlike 4 to 3 in the test above.
  EXPECT_EQ(t.lookup(2, 1), std::nullopt);
  EXPECT_EQ(t.lookup(1, 3), std::nullopt);
}

TEST(Topology, nodePositionsAreLeftToTheTools) {
  LinkTable t;
  std::string err;
  ASSERT_TRUE(parseTopology(R"({"default_link": null, "links": [{"a": 1, "b": 2, "rssi": -101.5, "snr": 3.5}],
                                "nodes": [{"id": 1, "x": 0, "y": 0}, {"id": 2, "x": 150.5, "y": 0}]})",
                            t, err))
      << err;
  // The "nodes" list is accepted without changing the links. The lookup runs against the listed
  // direction, so it also shows that the entry still works both ways.
  EXPECT_EQ(t.lookup(2, 1), params(-101.5, 3.5, 0));
}

TEST(Topology, emptyObjectIsTheFullMesh) {
  LinkTable t;
  std::string err;
  // Surrounding white space is allowed. With no "default_link" key every pair gets the built-in
  // link, whereas an explicit null leaves unlisted pairs unconnected.
  ASSERT_TRUE(parseTopology(" {}\n", t, err)) << err;
  EXPECT_EQ(t.lookup(1, 2), params(-70, 10, 0));
}

struct BadTopology {
  const char* text;
  const char* expect; // part of the error message
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the same namespace as
// BadTopology. Without it a failing case would be shown as the raw bytes of two pointers.
void PrintTo(const BadTopology& c, std::ostream* os) {
  *os << c.expect;
}

class TopologyErrorTest : public ::testing::TestWithParam<BadTopology> {};

TEST_P(TopologyErrorTest, isRefusedWithWhere) {
  LinkTable t;
  std::string err;
  EXPECT_FALSE(parseTopology(GetParam().text, t, err));
  // Looks for a part of the message, so a case can pin down just the position or the key that
  // matters and leave the rest of the wording free.
  EXPECT_NE(err.find(GetParam().expect), std::string::npos) << "got: " << err;
}

// Columns count from 1 and point at the offending character: in {"links": [],} the comma is column
// 13 and the brace that should have been a key is column 14. List entries count from 0, so
// links[1] is the second. Several values sit just outside a range: 4294967296 is one more than a
// 32-bit id can hold, and an rssi of -5000 would be -50000 in tenths, below what an int16_t holds.
INSTANTIATE_TEST_SUITE_P(
    Topology, TopologyErrorTest,
    ::testing::Values(
        // JSON syntax
        BadTopology{"", "line 1, column 1: unexpected end of file"},
        BadTopology{"{\"links\": [],}", "line 1, column 14: expected a key"},
        BadTopology{"{\"links\": [1,]}", "line 1, column 14"},
        BadTopology{"{\n  \"links\": [\n  // note\n]}", "line 3, column 3"},
        BadTopology{"{\"links\": []} x", "after the end of the document"},
        BadTopology{"{\"links\": [], \"links\": []}", "duplicate key \"links\""},
        BadTopology{"{\"a\": 01}", "leading zeros"}, BadTopology{"{\"a\": 1.}", "expected a digit"},
        BadTopology{"{\"a\": -}", "expected a digit"}, BadTopology{"{\"a\": 1e999}", "out of range"},
        BadTopology{"{\"a\": tru}", "expected 'true'"}, BadTopology{"{\"a\": \"x\ty\"}", "control character"},
        BadTopology{"{\"a\": \"\\x\"}", "invalid escape"},
        BadTopology{"{\"a\": \"\\ud800\"}", "unpaired surrogate"},
        BadTopology{"{\"a\": \"\xc3\x28\"}", "invalid UTF-8"},
        BadTopology{"{\"a\": \"\xe0\x80\xaf\"}", "invalid UTF-8"},
        BadTopology{"{\"a\": \"open", "unterminated string"}, BadTopology{"{\"a\" 1}", "expected ':'"},
        // meaning
        BadTopology{"[]", "must be a JSON object"}, BadTopology{"{\"node\": []}", "unknown key \"node\""},
        BadTopology{"{\"nodes\": {}}", "\"nodes\" must be a list"},
        BadTopology{"{\"default_link\": 3}", "\"default_link\" must be an object or null"},
        BadTopology{"{\"default_link\": {\"rssi\": \"-70\"}}", "\"rssi\" must be a number"},
        BadTopology{"{\"default_link\": {\"los\": 0.1}}", "unknown key \"los\""},
        BadTopology{"{\"links\": {}}", "\"links\" must be a list"},
        BadTopology{"{\"links\": [3]}", "links[0] must be an object"},
        BadTopology{"{\"links\": [{\"a\": 1}]}", "links[0] needs \"b\""},
        BadTopology{"{\"links\": [{\"a\": 1, \"b\": -2}]}", "links[0] \"b\" must be a node id"},
        BadTopology{"{\"links\": [{\"a\": 1.5, \"b\": 2}]}", "\"a\" must be a node id"},
        BadTopology{"{\"links\": [{\"a\": 4294967296, \"b\": 2}]}", "\"a\" must be a node id"},
        BadTopology{"{\"links\": [{\"a\": 2, \"b\": 2}]}", "links node 2 to itself"},
        BadTopology{"{\"links\": [{\"a\": 1, \"b\": 2}, {\"a\": 1, \"b\": 2, \"loss\": 1.5}]}",
                    "links[1] \"loss\" must be a number from 0 to 1"},
        BadTopology{"{\"links\": [{\"a\": 1, \"b\": 2, \"loss\": -0.1}]}", "from 0 to 1"},
        BadTopology{"{\"links\": [{\"a\": 1, \"b\": 2, \"rssi\": -5000}]}", "\"rssi\" is out of range"},
        BadTopology{"{\"links\": [{\"a\": 1, \"b\": 2, \"oneway\": 1}]}",
                    "\"oneway\" must be true or false"}));

TEST(Json, refusesDeepNesting) {
  JsonValue v;
  JsonError err;
  // The brackets balance, so depth is the only thing wrong with this text. The limit lies
  // somewhere from 60 levels, accepted below, to 99.
  EXPECT_FALSE(parseJson(std::string(100, '[') + std::string(100, ']'), v, err));
  EXPECT_EQ(err.message, "nesting too deep");
  EXPECT_TRUE(parseJson(std::string(60, '[') + std::string(60, ']'), v, err)) << err.message;
}

TEST(Json, readsEscapesAndUnicode) {
  JsonValue v;
  JsonError err;
  // The raw string literal hands the backslashes to the parser untouched, so it is the parser and
  // not the compiler that decodes the escapes.
  ASSERT_TRUE(
      parseJson(R"(["a\"\\\/\b\f\n\r\t", "\u00e9\ud83d\ude00", "é", -0.5e+1, true, false, null])", v, err))
      << err.message;
  // Must be an ASSERT: the lines below index up to items[6] and would read past the end of a
  // shorter list.
  ASSERT_EQ(v.items.size(), 7u);
  EXPECT_EQ(v.items[0].text, "a\"\\/\b\f\n\r\t");
  EXPECT_EQ(v.items[1].text, "\xc3\xa9\xf0\x9f\x98\x80");
  EXPECT_EQ(v.items[2].text, "\xc3\xa9");
  EXPECT_EQ(v.items[3].number, -5.0);
  EXPECT_TRUE(v.items[4].boolean);
  EXPECT_EQ(v.items[6].kind, JsonValue::NUL);
}

// The arguments of one command line without the program name, which the loop puts in front. There
// must be at least one, because the failure message prints args[0].
struct OptionsCase {
  std::vector<const char*> args;
  OptionsResult expect;
};

TEST(Options, commandLine) {
  ServerOptions o;
  std::string err;
  // Mixes the two accepted spellings, "--name value" and "--name=value". The count passed to
  // parseOptions is written by hand, here 11, and must change with the array.
  const char* full[] = {"airlume-ether",   "--listen",
                        "udp://0.0.0.0:0", "--topology=t.json",
                        "--seed",          "18446744073709551615",
                        "--send-threads",  "0",
                        "--late-us",       "20000",
                        "--verbose"};
  ASSERT_EQ(parseOptions(11, full, o, err), OptionsResult::RUN) << err;
  EXPECT_EQ(o.send_threads, 0u);
  EXPECT_EQ(o.late_threshold_us, 20'000u);
  EXPECT_EQ(o.host, "0.0.0.0");
  EXPECT_EQ(o.port, 0);
  EXPECT_EQ(o.topology, "t.json");
  // The seed given is 2^64 - 1, the largest that fits; the table below has the next number
  // refused.
  EXPECT_EQ(o.seed, UINT64_MAX);
  EXPECT_TRUE(o.verbose);
  EXPECT_FALSE(o.sim_clock); // the wall clock unless asked

  const char* sim[] = {"airlume-ether", "--clock", "sim", "--speed", "50", "--start-epoch", "1700000000"};
  ServerOptions s;
  ASSERT_EQ(parseOptions(7, sim, s, err), OptionsResult::RUN) << err;
  EXPECT_TRUE(s.sim_clock);
  EXPECT_EQ(s.sim.speed, 50.0);
  EXPECT_EQ(s.sim.start_epoch_s, 1'700'000'000u);
  // Speed 0 can only come from leaving --speed out, since the table below has an explicit "--speed
  // 0" refused.
  ServerOptions d;
  const char* plain_sim[] = {"airlume-ether", "--clock=sim"};
  ASSERT_EQ(parseOptions(2, plain_sim, d, err), OptionsResult::RUN) << err;
  EXPECT_EQ(d.sim.speed, 0.0); // as fast as the stations allow
  EXPECT_EQ(d.sim.start_epoch_s, DEFAULT_START_EPOCH_S);
  // Looks at o, the first command line parsed, which named no model option.
  EXPECT_FALSE(o.models.any()) << "every reception model is off unless asked for";

  const char* models[] = {
      "airlume-ether", "--capture-timing", "--clean-preamble-symbols", "5", "--interference", "goursaud",
      "--duty-cycle",  "etsi-eu868"};
  ServerOptions m;
  ASSERT_EQ(parseOptions(8, models, m, err), OptionsResult::RUN) << err;
  EXPECT_TRUE(m.models.capture_timing);
  EXPECT_EQ(m.models.clean_preamble_symbols, 5);
  EXPECT_EQ(m.models.interference, Interference::GOURSAUD);
  EXPECT_TRUE(m.models.duty_cycle);

  ServerOptions limits;
  // Checked before parsing, so that the false at the end is known to come from --overlapping-tx
  // and not from the default.
  EXPECT_TRUE(limits.limits.one_frame_at_a_time);
  const char* limit_args[] = {"airlume-ether",
                              "--max-ids-per-address",
                              "2",
                              "--max-ids-per-host",
                              "3",
                              "--max-stations",
                              "4",
                              "--max-monitors",
                              "5",
                              "--tx-skew-us",
                              "6",
                              "--send-queue-kb",
                              "64",
                              "--overlapping-tx"};
  ASSERT_EQ(parseOptions(14, limit_args, limits, err), OptionsResult::RUN) << err;
  EXPECT_EQ(limits.limits.ids_per_address, 2u);
  EXPECT_EQ(limits.limits.ids_per_host, 3u);
  EXPECT_EQ(limits.limits.stations, 4u);
  EXPECT_EQ(limits.limits.monitors, 5u);
  EXPECT_EQ(limits.limits.tx_skew_us, 6u);
  // The option counts in units of 1024 bytes, so 64 becomes 65,536. It is also the smallest value
  // taken, as 63 is refused below.
  EXPECT_EQ(limits.send_queue_bytes, 64u << 10);
  EXPECT_FALSE(limits.limits.one_frame_at_a_time);

  // Many refused rows sit one past an edge: port 65536, seed 2^64, start epoch 2^32. Others give a
  // value to a plain switch, or use an option without the one it depends on, such as --speed
  // without the simulated clock.
  std::vector<OptionsCase> cases = {
      {{"--help"}, OptionsResult::SHOW_HELP},
      {{"--version"}, OptionsResult::SHOW_VERSION},
      {{"--listen", "localhost:47100"}, OptionsResult::RUN}, // a host name
      {{"--listen", "localhost"}, OptionsResult::BAD},
      {{"--listen", "127.0.0.1"}, OptionsResult::BAD},
      {{"--listen", "127.0.0.1:65536"}, OptionsResult::BAD},
      {{"--listen"}, OptionsResult::BAD},
      {{"--seed", "-1"}, OptionsResult::BAD},
      {{"--seed", "18446744073709551616"}, OptionsResult::BAD},
      {{"--topology", ""}, OptionsResult::BAD},
      {{"--send-threads", "65"}, OptionsResult::BAD},
      {{"--late-us", "60000001"}, OptionsResult::BAD},
      {{"--max-ids-per-host", "0"}, OptionsResult::BAD},
      {{"--max-monitors", "0"}, OptionsResult::BAD},
      {{"--send-queue-kb", "63"}, OptionsResult::BAD},
      {{"--tx-skew-us", "60000001"}, OptionsResult::BAD},
      {{"--overlapping-tx=yes"}, OptionsResult::BAD},
      {{"--verbose=yes"}, OptionsResult::BAD},
      {{"--frobnicate"}, OptionsResult::BAD},
      {{"--interference", "croce"}, OptionsResult::RUN},
      {{"--interference", "orthogonal"}, OptionsResult::RUN},
      {{"--interference", "Croce"}, OptionsResult::BAD},
      {{"--interference", "aloha"}, OptionsResult::BAD},
      {{"--duty-cycle", "etsi-us915"}, OptionsResult::BAD},
      {{"--capture-timing=yes"}, OptionsResult::BAD},
      {{"--clean-preamble-symbols", "6"}, OptionsResult::BAD}, // without --capture-timing it means nothing
      {{"--capture-timing", "--clean-preamble-symbols", "65536"}, OptionsResult::BAD},
      {{"--capture-timing", "--clean-preamble-symbols", "x"}, OptionsResult::BAD},
      // Only the documented spellings: no abbreviations, no grouped short options.
      {{"--verb"}, OptionsResult::BAD},
      {{"-hv"}, OptionsResult::BAD},
      {{"--", "--help"}, OptionsResult::BAD},
      {{"--clock", "real"}, OptionsResult::RUN},
      {{"--clock", "sim", "--speed", "0.5", "--start-epoch", "0"}, OptionsResult::RUN},
      {{"--clock", "wall"}, OptionsResult::BAD},
      {{"--clock", "sim", "--speed", "0"}, OptionsResult::BAD},
      {{"--clock", "sim", "--speed", "-2"}, OptionsResult::BAD},
      {{"--clock", "sim", "--speed", "fast"}, OptionsResult::BAD},
      {{"--clock", "sim", "--speed", "nan"}, OptionsResult::BAD},
      {{"--clock", "sim", "--start-epoch", "4294967296"}, OptionsResult::BAD},
      // Pacing and the start epoch are simulated time's alone.
      {{"--speed", "2"}, OptionsResult::BAD},
      {{"--start-epoch", "0", "--clock", "real"}, OptionsResult::BAD},
  };
  for (const auto& c : cases) {
    std::vector<const char*> argv{"airlume-ether"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    // Made anew for each row, so that no option set by one row can affect the next.
    ServerOptions fresh;
    std::string msg;
    EXPECT_EQ(parseOptions(int(argv.size()), argv.data(), fresh, msg), c.expect) << c.args[0];
    // A refusal must also explain itself, so an empty message fails the row even when the result
    // is right.
    if (c.expect == OptionsResult::BAD) {
      EXPECT_FALSE(msg.empty());
    }
  }
}

namespace {
// Time stands still at 42 us, so every answer in the test below is given at the same moment.
class FixedClock : public Clock {
 public:
  uint64_t nowUs() override { return 42; }
};
} // namespace

TEST(OwnHost, loopbackNetworkIsOwnDocumentationNetworkIsNot) {
  FixedClock clock;
  OwnHost own(clock);
  EXPECT_TRUE(own.contains(0x7F000001));
  EXPECT_TRUE(own.contains(0x7F0A0B0C));
  EXPECT_FALSE(own.contains(0xC0000201)); // 192.0.2.1
  EXPECT_FALSE(own.contains(0x00000000));
}
