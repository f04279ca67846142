// The node core: preference defaults and start, tuning and forwarding hooks, advert and
// temporary-radio timers, reply scopes by region, statistics texts and the packet log.

#include "RoomHarness.h"

#include <climits>

#include <helpers/AdvertDataHelpers.h>

#include <regex>

using namespace room_test;

namespace {

// Drives one simulated room server through typed commands, direct preference changes and simulated
// radio traffic, then checks what it transmits, schedules and records. A typical test notes how
// many frames the radio has sent, acts, runs the simulated air, and parses the new frames with
// sentSince and ofType. Region keys are derived here on their own, so that a frame's transport
// code can be recomputed and compared with the one the server put in. Settings that must hold at
// start are given by a before_start hook assigned in a fixture's constructor, because GoogleTest
// runs the constructor before SetUp.
TransportKey regionKey(const char* name) {
  TransportKey k;
  uint8_t digest[32];
  // The name is hashed with its leading '#', as in "#europe", although the commands say "europe";
  // without the '#' the key would differ and no code would match. The key is the front part of the
  // 32-byte digest.
  mesh::Utils::sha256(digest, sizeof(digest), reinterpret_cast<const uint8_t*>(name), strlen(name));
  memcpy(k.key, digest, sizeof(k.key));
  return k;
}

// Frames the server sent from index `from` on, parsed.
std::vector<mesh::Packet> sentSince(const RoomServer& s, size_t from) {
  std::vector<mesh::Packet> out;
  const auto& sent = s.radio.sent();
  // A start index equal to the number of frames sent gives an empty result, so a count taken
  // before an action selects exactly what followed it.
  for (size_t i = from; i < sent.size(); i++) {
    mesh::Packet p;
    // A frame that does not parse is left out, so the sizes the tests compare count parsed
    // packets, not raw transmissions. The length is passed as one byte, which holds as long as no
    // frame is longer than 255 bytes.
    if (p.readFrom(sent[i].bytes.data(), uint8_t(sent[i].bytes.size()))) out.push_back(p);
  }
  return out;
}

// Keeps the order of sending, so index 0 is the earliest packet of that type.
std::vector<mesh::Packet> ofType(const std::vector<mesh::Packet>& pkts, uint8_t type) {
  std::vector<mesh::Packet> out;
  for (const auto& p : pkts) {
    if (p.getPayloadType() == type) out.push_back(p);
  }
  return out;
}

using RoomNodeTest = RoomTest;

TEST_F(RoomNodeTest, defaultsAndStartApplyTheRadioSettings) {
  const NodePrefs& p = *server->mesh.getNodePrefs();
  EXPECT_STREQ(p.node_name, "Room");
  EXPECT_STREQ(p.password, "brassfen");
  EXPECT_STREQ(p.guest_password, "corvo");
  EXPECT_EQ(p.disable_fwd, 1);
  // The zero-hop interval counts steps of two minutes, so 1 means 120 s and 30 means an hour. The
  // flooded interval on the next line counts whole hours.
  EXPECT_EQ(p.advert_interval, 1);
  EXPECT_EQ(p.flood_advert_interval, 47);
  EXPECT_EQ(p.allow_read_only, 0);
  EXPECT_EQ(p.multi_acks, 0);

  // Start applies the radio settings exactly once. The temporary radio test relies on this: its
  // first change is entry 1 because entry 0 is the one made here.
  ASSERT_EQ(server->node_radio.params.size(), 1u);
  EXPECT_FLOAT_EQ(server->node_radio.params[0].freq, 869.618f);
  EXPECT_FLOAT_EQ(server->node_radio.params[0].bw, 62.5f);
  EXPECT_EQ(server->node_radio.params[0].sf, 8);
  EXPECT_EQ(server->node_radio.params[0].cr, 5);
  EXPECT_EQ(server->node_radio.tx_power, 22);
  EXPECT_TRUE(server->node_radio.boosted);
  EXPECT_TRUE(server->board.lna);
  EXPECT_FALSE(server->board.pa);
  EXPECT_EQ(server->board.adc, 0.0f);
  EXPECT_EQ(server->radio.begin_calls, 1);
  EXPECT_TRUE(server->mesh.getDefaultScope().isNull());
}

TEST_F(RoomNodeTest, tuningHooksFollowThePreferences) {
  ProbeMesh& m = server->mesh;
  NodePrefs& p = *m.getNodePrefs();
  EXPECT_EQ(m.calcRxDelay(0.0f, 100), 0); // receive delay off by default
  // The expected values fit (base^(0.85 - score) - 1) x airtime. With base 10, score 0 and 100 ms
  // that is (7.079 - 1) x 100 = 607 after truncation; a score of 0.85 gives exponent 0 and so no
  // delay, and a better score gives a negative one.
  p.rx_delay_base = 10.0f;
  EXPECT_EQ(m.calcRxDelay(0.0f, 100), 607);
  EXPECT_EQ(m.calcRxDelay(0.85f, 100), 0);
  EXPECT_LT(m.calcRxDelay(1.0f, 100), 0);

  p.agc_reset_interval = 3;
  p.cad_enabled = 1;
  p.interference_threshold = 7;
  p.airtime_factor = 2.5f;
  p.multi_acks = 1;
  // The interval is kept in steps of 4 s and returned in milliseconds: 3 x 4000 = 12000.
  EXPECT_EQ(m.getAGCResetInterval(), 12000);
  EXPECT_TRUE(m.getCADEnabled());
  EXPECT_EQ(m.getInterferenceThreshold(), 7);
  EXPECT_FLOAT_EQ(m.getAirtimeBudgetFactor(), 2.5f);
  EXPECT_EQ(m.getExtraAckTransmitCount(), 1);

  // Retransmit delays are drawn from 0 to 5 x airtime x factor.
  mesh::Packet pkt;
  pkt.header = ROUTE_FLOOD | (PKT_TEXT << PH_TYPE_SHIFT);
  pkt.path_len = 0;
  pkt.payload_len = 78; // 80 bytes on the air: 100 ms in the simulated air
  uint32_t max_flood = 0, max_direct = 0;
  // The checks below want the exact top of each range, so there must be enough draws to hit it. If
  // the 251 values from 0 to 250 are equally likely, 2000 draws miss 250 about once in 3000 runs;
  // far fewer draws would make the test flaky.
  for (int i = 0; i < 2000; i++) {
    max_flood = std::max(max_flood, m.getRetransmitDelay(&pkt));
    max_direct = std::max(max_direct, m.getDirectRetransmitDelay(&pkt));
  }
  EXPECT_EQ(max_flood, 250u); // 5 x (100 x 0.5)
  // By the same formula this needs a default direct factor of 0.2: 5 x (100 x 0.2) = 100.
  EXPECT_EQ(max_direct, 100u);
}

TEST_F(RoomNodeTest, delaysStayWithinTheirRangesWhateverFactorAFileGave) {
  // A file's delay factors load as written; the delays they give stay sane.
  ProbeMesh& m = server->mesh;
  NodePrefs& p = *m.getNodePrefs();
  mesh::Packet pkt;
  pkt.header = ROUTE_FLOOD | (PKT_TEXT << PH_TYPE_SHIFT);
  pkt.path_len = 0;
  pkt.payload_len = 78; // 100 ms in the simulated air
  struct Case {
    float factor;
    // Negative and zero factors must give no delay at all. 4294967040 is the largest float below
    // 2^32, so multiplying it by the airtime goes far beyond what 32 bits hold.
    uint32_t most; // the largest delay it may give
  } cases[] = {{-1e20f, 0}, {-1.0f, 0}, {0.0f, 0}, {1e9f, UINT32_MAX}, {4294967040.0f, UINT32_MAX}};
  for (const Case& c : cases) {
    p.tx_delay_factor = p.direct_tx_delay_factor = c.factor;
    for (int i = 0; i < 50; i++) {
      EXPECT_LE(m.getRetransmitDelay(&pkt), c.most) << c.factor;
      EXPECT_LE(m.getDirectRetransmitDelay(&pkt), c.most) << c.factor;
    }
  }
  // A limit of UINT32_MAX admits every uint32_t, so the loop above would also accept a delay that
  // had collapsed to 0. This part shows that a huge factor still yields more than 1000 s in at
  // least one of 200 draws.
  p.tx_delay_factor = 1e9f;
  uint32_t largest = 0;
  for (int i = 0; i < 200; i++) largest = std::max(largest, m.getRetransmitDelay(&pkt));
  EXPECT_GT(largest, 1000000u) << "a large factor still gives long delays";

  // A score of -2 makes the exponent 2.85, so both large bases go beyond the range of int and must
  // end at INT_MAX. Converting an out-of-range float to int is undefined in C++, so the limit has
  // to be applied before the conversion. A negative base counts as delay off.
  for (float base : {1e30f, 4294967040.0f, -5.0f}) {
    p.rx_delay_base = base;
    const int d = m.calcRxDelay(-2.0f, 1000);
    EXPECT_EQ(d, base > 0 ? INT_MAX : 0) << base;
  }
}

TEST_F(RoomNodeTest, forwardingNeedsItsSwitchAndRespectsHopLimits) {
  ProbeMesh& m = server->mesh;
  NodePrefs& p = *m.getNodePrefs();
  mesh::Packet flood;
  flood.header = ROUTE_FLOOD | (PKT_TEXT << PH_TYPE_SHIFT);
  // Five path hashes of one byte each, so the flood looks as if five nodes had relayed it already.
  flood.setPathHashSizeAndCount(1, 5);
  mesh::Packet direct = flood;
  direct.header = ROUTE_DIRECT | (PKT_TEXT << PH_TYPE_SHIFT);
  m.classifyRegion(&flood); // as received: a plain flood belongs to the wildcard region
  EXPECT_FALSE(m.allowPacketForward(&flood));
  EXPECT_FALSE(m.allowPacketForward(&direct));
  p.disable_fwd = 0;
  EXPECT_TRUE(m.allowPacketForward(&flood));
  // The limit is exclusive: a flood with 5 hops is refused at a limit of 5, and would need a limit
  // of 6 to be forwarded.
  p.flood_max_unscoped = 5;
  EXPECT_FALSE(m.allowPacketForward(&flood));
  EXPECT_TRUE(m.allowPacketForward(&direct)); // hop limits are for floods

  // On the air: a flood for another node is relayed once, and only with forwarding on.
  p.flood_max_unscoped = 64;
  RoomClient& a = addClient(0x10);
  size_t before = server->radio.sent().size();
  a.sendText(100, TEXT_KIND_PLAIN, "for someone else", Send::FLOOD); // the server does not know a
  // Three simulated seconds leave room for the random retransmit delay as well as the transmission
  // itself.
  air.run(3000);
  EXPECT_EQ(ofType(sentSince(*server, before), PKT_TEXT).size(), 1u);
  p.disable_fwd = 1;
  a.sendText(101, TEXT_KIND_PLAIN, "again", Send::FLOOD);
  air.run(3000);
  // The start index has not moved, so this still counts from the first message: the total stays 1
  // because the second flood was not relayed.
  EXPECT_EQ(ofType(sentSince(*server, before), PKT_TEXT).size(), 1u);
}

TEST_F(RoomNodeTest, floodsAreRepeatedOnlyWithinTheRegionsTheNodeKnows) {
  server->mesh.getNodePrefs()->disable_fwd = 0;
  server->command("region put europe");
  RoomClient& a = addClient(0x10); // not logged in: its messages pass through the server
  size_t before = server->radio.sent().size();
  // The transport code is made with the key of a region the server has never been told about, so
  // it matches none of its regions and the flood must not be repeated.
  a.sendRequestScoped(100, REQUEST_STATS, regionKey("#nowhere"));
  air.run(3000);
  EXPECT_TRUE(ofType(sentSince(*server, before), PKT_REQUEST).empty());
  a.sendRequestScoped(101, REQUEST_STATS, regionKey("#europe"));
  air.run(3000);
  // Counted from the same start index as above, so the single relayed request is the europe one.
  EXPECT_EQ(ofType(sentSince(*server, before), PKT_REQUEST).size(), 1u);

  a.sendText(102, TEXT_KIND_PLAIN, "plain flood", Send::FLOOD);
  air.run(3000);
  EXPECT_EQ(ofType(sentSince(*server, before), PKT_TEXT).size(), 1u);
  // A flood without a transport code belongs to the wildcard region "*", so denying flooding there
  // stops plain floods while named regions keep their own setting.
  server->command("region denyf *");
  a.sendText(103, TEXT_KIND_PLAIN, "plain flood, denied", Send::FLOOD);
  air.run(3000);
  EXPECT_EQ(ofType(sentSince(*server, before), PKT_TEXT).size(), 1u);
}

TEST_F(RoomNodeTest, zeroHopAdvertEveryTwoMinutes) {
  // The timer is due at 120 s; the extra second lets the advert get on the air.
  air.run(121000);
  auto adverts = ofType(sentSince(*server, 0), PKT_ADVERT);
  ASSERT_EQ(adverts.size(), 1u);
  EXPECT_EQ(adverts[0].getRouteType(), ROUTE_DIRECT);
  // Direct routing with an empty path is what makes the advert zero-hop: it names no relay, so
  // only nodes in radio range receive it.
  EXPECT_EQ(adverts[0].getPathHashCount(), 0);
  EXPECT_EQ(memcmp(adverts[0].payload, server->mesh.self_id.pub_key, PUB_KEY_SIZE), 0);
  // Byte 100 is the first byte of the advert's data, after the 32-byte public key, the 4-byte
  // timestamp and the 64-byte signature. Its low four bits hold the node type, the upper ones are
  // flags.
  EXPECT_EQ(adverts[0].payload[100] & 0x0F, ADV_TYPE_ROOM);
  air.run(120000);
  EXPECT_EQ(ofType(sentSince(*server, 0), PKT_ADVERT).size(), 2u);
}

// The name an advert carries, or "" when it has none.
std::string advertName(const mesh::Packet& advert) {
  constexpr int HEADER = PUB_KEY_SIZE + 4 + SIGNATURE_SIZE;
  // The advert must be at least HEADER bytes long, because the remaining length is passed as an
  // unsigned byte.
  AdvertDataParser parsed(&advert.payload[HEADER], uint8_t(advert.payload_len - HEADER));
  return parsed.isValid() ? parsed.getName() : "";
}

// Adverts queued before a setting changed (the one queued at start, a typed "advert") go out with
// the settings as they are when sent, validly signed; the operator is told when the new name goes out
// and that the save turned the zero-hop adverts off.
TEST_F(RoomNodeTest, advertsQueuedBeforeARenameCarryTheNewName) {
  StringPrint log;
  server->mesh.events().setOutput(&log, EventLog::EVENTS);
  server->mesh.sendSelfAdvertisement(16000, false); // as the program queues its first advert
  // Of the 16 s delay 5 s are used up before the rename, which is where the "zero-hop in 11 s" in
  // the expected log line comes from.
  air.run(5000);
  EXPECT_EQ(server->command("set name Lounge"), "OK");
  EXPECT_NE(log.text.find("name now Lounge: the next advert carries it, zero-hop in 11 s; zero-hop "
                          "adverts stop after the one due: advert.interval is 0"),
            std::string::npos)
      << log.text;
  // One second longer than the 11 s left. Exactly one advert must have gone out, so the rename
  // changes the queued one and adds no second.
  air.run(12000);
  auto adverts = ofType(sentSince(*server, 0), PKT_ADVERT);
  ASSERT_EQ(adverts.size(), 1u);
  EXPECT_EQ(advertName(adverts[0]), "Lounge");
  mesh::Identity id(adverts[0].payload);
  uint8_t message[PUB_KEY_SIZE + 4 + MAX_ADVERT_DATA_SIZE];
  size_t app_len = adverts[0].payload_len - (PUB_KEY_SIZE + 4 + SIGNATURE_SIZE);
  // The signature covers the key, the timestamp and the advert data, but in the payload it lies
  // between the timestamp and the data. The signed message is therefore put together from two
  // copies that leave the signature out.
  memcpy(message, adverts[0].payload, PUB_KEY_SIZE + 4);
  memcpy(message + PUB_KEY_SIZE + 4, &adverts[0].payload[PUB_KEY_SIZE + 4 + SIGNATURE_SIZE], app_len);
  EXPECT_TRUE(id.verify(&adverts[0].payload[PUB_KEY_SIZE + 4], message, int(PUB_KEY_SIZE + 4 + app_len)));

  // A flooded advert in the default region: its transport code follows the new payload.
  server->command("region put europe");
  server->command("region default europe");
  EXPECT_EQ(server->command("advert"), "OK - Advert sent");
  EXPECT_EQ(server->command("set name Hall"), "OK");
  air.run(3000);
  adverts = ofType(sentSince(*server, 0), PKT_ADVERT);
  ASSERT_EQ(adverts.size(), 2u);
  EXPECT_EQ(advertName(adverts[1]), "Hall");
  ASSERT_EQ(adverts[1].getRouteType(), ROUTE_SCOPED_FLOOD);
  // A transport code is computed over the payload, so a code kept from the time of queueing would
  // no longer match once the name, timestamp or signature changed.
  EXPECT_EQ(adverts[1].transport_codes[0], regionKey("#europe").calcTransportCode(&adverts[1]));
  EXPECT_NE(log.text.find("name now Hall: the next advert carries it, flooded in 2 s"), std::string::npos)
      << log.text;
}

// Makes both advert timers run for the same hour, so that they fall due together. The preferences
// are set before start, since that is when the timers are first armed.
class RoomAdvertTimersTest : public RoomTest {
 protected:
  RoomAdvertTimersTest() {
    before_start = [](RoomServer& s) {
      s.mesh.getNodePrefs()->advert_interval = 30;      // an hour
      s.mesh.getNodePrefs()->flood_advert_interval = 1; // an hour
    };
  }
};

TEST_F(RoomAdvertTimersTest, whenBothAreDueOnlyTheFloodedAdvertGoesOut) {
  // An hour plus one second. With no default region the flood carries no transport code, so its
  // route is the plain ROUTE_FLOOD.
  air.run(3601000);
  auto adverts = ofType(sentSince(*server, 0), PKT_ADVERT);
  ASSERT_EQ(adverts.size(), 1u);
  EXPECT_EQ(adverts[0].getRouteType(), ROUTE_FLOOD);
  air.run(3600000);
  // After the second hour the total is 2, one flooded advert an hour: the zero-hop advert that was
  // passed over is not sent late.
  EXPECT_EQ(ofType(sentSince(*server, 0), PKT_ADVERT).size(), 2u);
}

TEST_F(RoomAdvertTimersTest, noTimedAdvertsWhenTheIntervalsAreZero) {
  server->mesh.getNodePrefs()->advert_interval = 0;
  server->mesh.getNodePrefs()->flood_advert_interval = 0;
  // The preferences are written directly here, not through a command, so the running timers have
  // to be recomputed by hand.
  server->mesh.updateAdvertTimer();
  server->mesh.updateFloodAdvertTimer();
  // Just over two hours, so a timer left running from the fixture's one-hour setting would have
  // fired twice.
  air.run(7300000);
  EXPECT_TRUE(ofType(sentSince(*server, 0), PKT_ADVERT).empty());
}

TEST_F(RoomNodeTest, temporaryRadioSettingsApplyAfterTwoSecondsAndRevert) {
  EXPECT_EQ(server->command("tempradio 869.5,62.5,8,5,10"), "OK - temp params for 10 mins");
  auto& params = server->node_radio.params;
  // 1.9 s is just short of the two-second delay, and the next 0.3 s cross it. The delay lets the
  // reply go out before the radio changes its settings.
  air.run(1900);
  EXPECT_EQ(params.size(), 1u);
  air.run(300);
  ASSERT_EQ(params.size(), 2u);
  EXPECT_FLOAT_EQ(params[1].freq, 869.5f);
  // This brings the time to 2.2 + 599.5 = 601.7 s after the command, and the temporary settings
  // still hold. The ten minutes therefore count from the change at 2 s, not from the command, and
  // the revert falls within the next second.
  air.run(10 * 60000 - 500);
  EXPECT_EQ(params.size(), 2u);
  air.run(1000);
  ASSERT_EQ(params.size(), 3u);
  EXPECT_FLOAT_EQ(params[2].freq, 869.618f);

  // A timeout whose milliseconds do not fit 32 bits does not wrap into a quick revert.
  server->mesh.applyTempRadioParams(433.0f, 125.0f, 9, 6, 71583);
  // 71583 minutes are 4,294,980,000 ms, which is 12,704 more than 2^32. A wrapped timeout would
  // revert after about 13 s, well within this minute, and add a fifth entry.
  air.run(60000);
  ASSERT_EQ(params.size(), 4u);
  EXPECT_FLOAT_EQ(params[3].freq, 433.0f);

  server->mesh.applyTempRadioParams(433.0f, 125.0f, 9, 6, 0); // applied and reverted together
  air.run(2100);
  // Two new entries: index 4 is the temporary setting and index 5 the return to the saved one.
  ASSERT_EQ(params.size(), 6u);
  EXPECT_FLOAT_EQ(params[5].freq, 869.618f);
}

TEST_F(RoomNodeTest, statisticsTexts) {
  air.run(5000);
  std::string core = server->command("stats-core");
  EXPECT_EQ(core, "{\"battery_mv\":4200,\"uptime_secs\":" + std::to_string(clock.getMillis() / 1000) +
                      ",\"errors\":0,\"queue_len\":0}");
  // Signal values and airtimes depend on the simulated radio, so only the shape is checked: whole
  // numbers, and an SNR with exactly two decimals.
  EXPECT_TRUE(std::regex_match(
      server->command("stats-radio"),
      std::regex(
          R"(\{"noise_floor":0,"last_rssi":-?\d+,"last_snr":-?\d+\.\d\d,"tx_air_secs":\d+,"rx_air_secs":\d+\})")));
  // The three radio counters have different values that are not zero, so mixing them up would
  // show, and so does the clearing below. The route counters are 0 because no packet has been sent
  // or received yet.
  EXPECT_EQ(server->command("stats-packets"), "{\"recv\":11,\"sent\":12,\"flood_tx\":0,\"direct_tx\":0,"
                                              "\"flood_rx\":0,\"direct_rx\":0,\"recv_errors\":13}");
  server->command("clear stats");
  EXPECT_EQ(server->command("stats-packets"), "{\"recv\":0,\"sent\":0,\"flood_tx\":0,\"direct_tx\":0,\"flood_"
                                              "rx\":0,\"direct_rx\":0,\"recv_errors\":0}");
}

TEST_F(RoomNodeTest, uptimeCountsEveryMillisecondSinceStart) {
  air.run(10000);
  EXPECT_EQ(server->mesh.getUptimeMillis(), clock.getMillis());
}

// Has one logged-in guest and the region europe, and reduces each reply to a word that names its
// scope. A request is passed in as a function, so the same check serves scoped, plain and direct
// requests.
class RoomScopeTest : public RoomTest {
 protected:
  // The scope of the reply to a request: ROUTE_FLOOD, or the region whose key made its code.
  std::string replyScope(std::function<void(RoomClient&)> ask) {
    size_t before = server->radio.sent().size();
    ask(*client);
    air.run(1500);
    for (const mesh::Packet& p : sentSince(*server, before)) {
      // Only the first path or response packet decides; other packets sent in the meantime, such
      // as adverts, are passed over.
      if (p.getPayloadType() != PKT_PATH && p.getPayloadType() != PKT_RESPONSE) continue;
      if (p.getRouteType() == ROUTE_FLOOD) return "none";
      if (p.getRouteType() != ROUTE_SCOPED_FLOOD) return "direct";
      for (const char* name : {"#europe", "#asia"}) {
        // A code does not name its region, so the code of each candidate key is computed over this
        // packet and compared. The result drops the '#', giving "europe" for "#europe".
        if (regionKey(name).calcTransportCode(&p) == p.transport_codes[0]) return name + 1;
      }
      return "unknown";
    }
    return "no reply";
  }
  void SetUp() override {
    RoomTest::SetUp();
    client = &loggedIn(0x10, "corvo");
    server->command("region put europe");
  }
  // Each request takes the next value, so timestamps keep rising across calls and no request can
  // pass for a repeat of an earlier one.
  uint32_t ts = 200;
  RoomClient* client = nullptr;
};

TEST_F(RoomScopeTest, repliesGoOutInTheScopeTheRequestCameWith) {
  auto scoped = [&](RoomClient& c) { c.sendRequestScoped(ts++, REQUEST_STATS, regionKey("#europe")); };
  auto unscoped = [&](RoomClient& c) { c.sendRequest(ts++, REQUEST_STATS, {}, Send::FLOOD); };
  auto direct = [&](RoomClient& c) { c.sendRequest(ts++, REQUEST_STATS, {}, Send::DIRECT); };
  auto unknown = [&](RoomClient& c) { c.sendRequestScoped(ts++, REQUEST_STATS, regionKey("#nowhere")); };

  // The first three checks must come before a default region is set: they show that a direct
  // request is then answered by a plain flood, and the same request answers in asia later on.
  EXPECT_EQ(replyScope(scoped), "europe");
  EXPECT_EQ(replyScope(unscoped), "none");
  EXPECT_EQ(replyScope(direct), "none");

  EXPECT_EQ(server->command("region default asia"), " default scope is now asia");
  EXPECT_FALSE(server->mesh.getDefaultScope().isNull());
  // The scope a request came with wins over the default; the default serves only requests whose
  // scope is absent or not recognised.
  EXPECT_EQ(replyScope(scoped), "europe");
  EXPECT_EQ(replyScope(unscoped), "none"); // unscoped stays unscoped
  EXPECT_EQ(replyScope(direct), "asia");
  EXPECT_EQ(replyScope(unknown), "asia");

  server->command("region denyf *");
  // With "*" denied a plain flood matches no region that allows flooding, so its reply falls back
  // to the default scope, just as for an unknown region.
  EXPECT_EQ(replyScope(unscoped), "asia");
  server->command("region denyf europe");
  EXPECT_EQ(replyScope(scoped), "asia"); // a region that denies flooding is not recognised
}

TEST_F(RoomScopeTest, pushesAndAdvertsFloodInTheDefaultScope) {
  server->command("region default asia");
  size_t before = server->radio.sent().size();
  server->command("room.post scoped");
  server->command("advert");
  air.run(10000);
  auto pkts = sentSince(*server, before);
  auto texts = ofType(pkts, PKT_TEXT);
  auto adverts = ofType(pkts, PKT_ADVERT);
  // Exactly one push is expected, since the client acknowledges it and no retry follows.
  ASSERT_EQ(texts.size(), 1u);
  ASSERT_EQ(adverts.size(), 1u);
  for (const mesh::Packet* p : {&texts[0], &adverts[0]}) {
    EXPECT_EQ(p->getRouteType(), ROUTE_SCOPED_FLOOD);
    EXPECT_EQ(p->transport_codes[0], regionKey("#asia").calcTransportCode(p));
    // Only the first of the two transport codes is used; the second stays 0.
    EXPECT_EQ(p->transport_codes[1], 0);
  }
}

TEST_F(RoomNodeTest, defaultRegionWithoutKeysLeavesTheDefaultScopeEmpty) {
  // No key can be derived from a name starting with '$', unlike one like "asia". The region still
  // becomes the default, but the scope stays null.
  EXPECT_EQ(server->command("region default $vault"), " default scope is now $vault");
  EXPECT_TRUE(server->mesh.getDefaultScope().isNull());
  server->command("region default *");
  EXPECT_FALSE(server->mesh.getDefaultScope().isNull()); // the key of "#*", until the next start
}

// Saves a region table into the server's file system before it starts, so the default scope has to
// come from the file and not from a command.
class RoomStartRegionTest : public RoomTest {
 protected:
  RoomStartRegionTest() {
    before_start = [](RoomServer& s) {
      TransportKeyStore store; // a table written as another run would have saved it
      RegionMap map(store);
      map.setDefaultRegion(map.putRegion("asia", 0));
      // A fatal assertion needs a function returning void, which this lambda is. It leaves the
      // lambda only, not the test.
      ASSERT_TRUE(map.save(s.files.fs.get()));
    };
  }
};

TEST_F(RoomStartRegionTest, defaultScopeComesFromTheSavedDefaultRegion) {
  TransportKey expected = regionKey("#asia");
  EXPECT_EQ(memcmp(server->mesh.getDefaultScope().key, expected.key, TRANSPORT_KEY_SIZE), 0);
}

TEST_F(RoomNodeTest, packetLogRecordsTrafficOnlyWhileOn) {
  RoomClient& c = loggedIn(0x10, "corvo");
  // The login has already produced traffic, so a missing file shows that nothing is logged until
  // logging is turned on.
  EXPECT_FALSE(server->files.exists("/packet_log"));
  EXPECT_EQ(server->command("log start"), "   logging on");
  c.sendRequest(200, REQUEST_STATS, {});
  air.run(1500);
  EXPECT_EQ(server->command("log stop"), "   logging off");
  c.sendRequest(201, REQUEST_STATS, {});
  air.run(1500);

  auto bytes = server->files.read("/packet_log");
  std::string log(bytes.begin(), bytes.end());
  // The last two groups are optional: the reception figures, and the first key byte of sender and
  // receiver in hex.
  std::regex line(
      R"(\d\d:\d\d:\d\d - \d+/\d+/\d{4} U: (RX|TX), len=\d+ \(type=\d+, route=[DF], payload_len=\d+\)( SNR=-?\d+ RSSI=-?\d+ score=\d+)?( \[[0-9A-F]{2} -> [0-9A-F]{2}\])?)");
  std::vector<std::string> lines;
  for (size_t pos = 0; pos < log.size();) {
    size_t nl = log.find('\n', pos);
    // Each line must end in a newline. Without this check a missing one would give npos, and npos
    // + 1 is 0, so the loop would start over without end.
    ASSERT_NE(nl, std::string::npos);
    lines.push_back(log.substr(pos, nl - pos));
    pos = nl + 1;
  }
  // The request sent after "log stop" and its response must not appear, otherwise there would be
  // four lines.
  ASSERT_EQ(lines.size(), 2u); // the request in, the response out
  for (const auto& l : lines) EXPECT_TRUE(std::regex_match(l, line)) << l;
  char hashes[32];
  snprintf(hashes, sizeof(hashes), " [%02X -> %02X]", c.self_id.pub_key[0], server->mesh.self_id.pub_key[0]);
  EXPECT_NE(lines[0].find(std::string("RX, len=")), std::string::npos);
  EXPECT_NE(lines[0].find(hashes), std::string::npos);
  snprintf(hashes, sizeof(hashes), " [%02X -> %02X]", server->mesh.self_id.pub_key[0], c.self_id.pub_key[0]);
  EXPECT_NE(lines[1].find("TX, len="), std::string::npos);
  EXPECT_NE(lines[1].find(hashes), std::string::npos);

  // "log" prints the file to the console and returns only the end mark, so the console is emptied
  // first to compare its text with the whole file.
  server->console.text.clear();
  EXPECT_EQ(server->command("log"), "   EOF");
  EXPECT_EQ(server->console.text, log);
  EXPECT_EQ(server->command("log erase"), "   log erased");
  server->console.text.clear();
  EXPECT_EQ(server->command("log"), "   EOF");
  EXPECT_EQ(server->console.text, "");
}

} // namespace
