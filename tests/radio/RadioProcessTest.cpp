// The program on the simulated medium, as real processes on loopback: a medium that does not answer
// (or cannot be named) ends the node with status 1 and one line naming it; without a medium the node
// runs alone; two nodes on one medium server hear each other's adverts, as a monitor sees them.

#include "Processes.h"

#include <cstdlib>
#include <regex>
#include <set>

namespace radio_test {
namespace {

const std::string NODE = BIN_DIR + "/simple_room_server";

class NodeDirs : public ::testing::Test {
 protected:
  std::string root;
  void SetUp() override {
    char tmpl[] = "/tmp/radio-process-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root = tmpl;
  }
  void TearDown() override { ASSERT_EQ(system(("rm -rf '" + root + "'").c_str()), 0); }
  std::vector<std::string> args(const std::string& name) { return {"-d", root + "/" + name}; }
};

TEST_F(NodeDirs, aMediumThatCannotBeReachedEndsTheNodeWithOneLine) {
  Udp silent; // holds a free port and never answers
  const std::string at_silent = "127.0.0.1:" + std::to_string(silent.port);
  struct Case {
    std::string ether;
  } cases[] = {{at_silent}, {"udp://" + at_silent}, {"nowhere"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ether);
    Child node;
    node.start(NODE, args("n"), {{"ORRERY_ETHER", c.ether}, {"ORRERY_NODE_ID", "3"}});
    EXPECT_EQ(node.waitExit(10'000), 1);
    EXPECT_EQ(node.err, "[airlume] could not open the link to the ether at " + c.ether + "\n");
    EXPECT_EQ(node.out.find("Room ID"), std::string::npos) << "nothing of the node ran";
  }
}

TEST_F(NodeDirs, withoutAMediumTheNodeRunsAlone) {
  Child node;
  node.start(NODE, args("alone"), {{"ORRERY_ETHER", Child::UNSET}, {"ORRERY_NODE_ID", ""}});
  ASSERT_TRUE(node.waitForOutput("Room ID: ", 10'000)) << node.out << node.err;
  EXPECT_EQ(node.out.find("ERROR: radio init failed"), std::string::npos);
  node.write("ver\r");
  EXPECT_TRUE(node.waitForOutput("  -> ", 5'000)) << node.out;
  EXPECT_TRUE(node.running());
  // Standard error holds the start event and nothing else.
  EXPECT_TRUE(
      std::regex_match(node.err, std::regex("[0-9-]+T[0-9:]+Z start: root [^\n]*alone, Room ID [0-9A-F]{64}, "
                                            "radio [^\n]*, medium \\(none\\)\n")))
      << node.err;
}

// What a monitor learnt about one frame.
struct Seen {
  uint32_t sender = 0;
  std::vector<uint8_t> payload;
  std::set<uint32_t> intact_at; // receivers that got it undamaged
};

// The advert's signer: the 32-byte public key that opens its payload.
std::string advertKey(const std::vector<uint8_t>& frame) {
  if (frame.size() < 2) return "";
  uint8_t header = frame[0];
  if (((header >> 2) & 0x0F) != 0x04) return ""; // not an advert
  size_t at = 1;
  uint8_t route = header & 0x03;
  if (route == 0x00 || route == 0x03) at += 4; // transport codes
  if (at >= frame.size()) return "";
  uint8_t path_len = frame[at++];
  at += size_t(path_len & 0x3F) * size_t((path_len >> 6) + 1);
  if (at + 32 > frame.size()) return "";
  static const char* HEX = "0123456789ABCDEF";
  std::string key;
  for (size_t i = at; i < at + 32; i++) {
    key += HEX[frame[i] >> 4];
    key += HEX[frame[i] & 0x0F];
  }
  return key;
}

// A number of a statistics reply, -1 when it is missing.
int statField(const std::string& reply, const std::string& name) {
  size_t at = reply.find("\"" + name + "\":");
  return at == std::string::npos ? -1 : std::atoi(reply.c_str() + at + name.size() + 3);
}

std::string roomId(const std::string& out) {
  size_t at = out.find("Room ID: ");
  return at == std::string::npos ? "" : out.substr(at + 9, 64);
}

TEST_F(NodeDirs, twoNodesOnOneMediumHearEachOthersAdverts) {
  Ether ether;
  ASSERT_NO_FATAL_FAILURE(ether.start());
  Udp monitor;
  uint8_t hello[ether::MAX_MESSAGE_SIZE];
  const uint32_t MONITOR_ID = 900;
  size_t hello_len = ether::encodeHello(hello, MONITOR_ID, ether::ROLE_MONITOR);
  monitor.send(ether.port, hello, hello_len);

  const std::string at = "udp://127.0.0.1:" + std::to_string(ether.port);
  Child a, b;
  a.start(NODE, args("a"), {{"ORRERY_ETHER", at}, {"ORRERY_NODE_ID", "1"}});
  b.start(NODE, args("b"), {{"ORRERY_ETHER", at}, {"ORRERY_NODE_ID", "2"}});
  ASSERT_TRUE(a.waitForLine("Room ID: ", 10'000)) << a.out << a.err;
  ASSERT_TRUE(b.waitForLine("Room ID: ", 10'000)) << b.out << b.err;
  const std::string key_a = roomId(a.out), key_b = roomId(b.out);
  ASSERT_EQ(key_a.size(), 64u);
  ASSERT_EQ(key_b.size(), 64u);

  std::map<uint32_t, Seen> frames; // by frame id
  bool welcomed = false;
  auto next_hello = Clock::now() + std::chrono::seconds(2);
  // Reads the monitor's stream until `key`'s advert from `sender` has reached `receiver` intact.
  auto awaitAdvert = [&](const std::string& key, uint32_t sender, uint32_t receiver) {
    auto heard = [&] {
      for (const auto& f : frames)
        if (f.second.sender == sender && advertKey(f.second.payload) == key &&
            f.second.intact_at.count(receiver))
          return true;
      return false;
    };
    auto deadline = Clock::now() + std::chrono::seconds(10);
    while (!heard() && msLeft(deadline) > 0) {
      if (Clock::now() > next_hello) { // stations that stay quiet are forgotten
        monitor.send(ether.port, hello, hello_len);
        next_hello = Clock::now() + std::chrono::seconds(2);
      }
      std::vector<uint8_t> m = monitor.receive(100);
      ether::Header h;
      if (m.empty() || !ether::decodeHeader(m.data(), m.size(), h)) continue;
      if (h.type == ether::MSG_WELCOME) welcomed = true;
      if (h.type == ether::MSG_TAP_TX) {
        ether::TapTx tx;
        if (!ether::decodeTapTx(m.data(), m.size(), tx)) continue;
        Seen& s = frames[tx.frame_id];
        s.sender = h.node_id;
        s.payload.assign(tx.frame.payload, tx.frame.payload + tx.frame.payload_len);
      } else if (h.type == ether::MSG_TAP_RX) {
        ether::TapRx rx;
        if (ether::decodeTapRx(m.data(), m.size(), rx) && rx.outcome == ether::OUTCOME_INTACT)
          frames[rx.frame_id].intact_at.insert(rx.receiver_id);
      }
    }
    return heard();
  };

  // One after the other: adverts started at the same instant would collide on the air.
  a.write("advert\r");
  ASSERT_TRUE(a.waitForOutput("  -> OK - Advert sent", 5'000)) << a.out;
  EXPECT_TRUE(awaitAdvert(key_a, 1, 2)) << "node 1's advert, signed by " << key_a << ", reached node 2";
  b.write("advert\r");
  ASSERT_TRUE(b.waitForOutput("  -> OK - Advert sent", 5'000)) << b.out;
  EXPECT_TRUE(awaitAdvert(key_b, 2, 1)) << "node 2's advert, signed by " << key_b << ", reached node 1";
  EXPECT_TRUE(welcomed);

  // The nodes themselves took the frames off the air. The monitor learns of a reception when the frame
  // ends and the node a moment later, so ask until it has.
  for (Child* node : {&a, &b}) {
    auto deadline = Clock::now() + std::chrono::seconds(5);
    for (;;) {
      node->out.clear();
      node->write("stats-packets\r");
      ASSERT_TRUE(node->waitForOutput("}", 5'000)) << node->out;
      if (statField(node->out, "recv") >= 1 || msLeft(deadline) == 0) break;
      usleep(100'000);
    }
    EXPECT_GE(statField(node->out, "recv"), 1) << node->out;
    EXPECT_GE(statField(node->out, "flood_rx"), 1) << node->out;
    EXPECT_EQ(statField(node->out, "recv_errors"), 0) << node->out;
  }
  EXPECT_TRUE(a.running());
  EXPECT_TRUE(b.running());
}

} // namespace
} // namespace radio_test
