// The program on the simulated medium, as real processes on loopback: a medium that does not answer
// (or cannot be named) ends the node with status 1 and one line naming it; without a medium the node
// runs alone; two nodes on one medium server hear each other's adverts, as a monitor sees them.

#include "EtherWire.h"

#include <ChildProcess.h>
#include <MediumServer.h>
#include <TempDir.h>
#include <UdpStation.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <map>
#include <regex>
#include <set>

namespace radio_test {
namespace {

using namespace std::chrono_literals;
using testkit::ChildProcess;

const std::string NODE = testkit::programPath("simple_room_server");

class NodeDirs : public ::testing::Test {
 protected:
  testkit::TempDir root{"radio-process"};
  std::vector<std::string> args(const std::string& name) { return {"-d", root.at(name)}; }
};

TEST_F(NodeDirs, aMediumThatCannotBeReachedEndsTheNodeWithOneLine) {
  testkit::UdpSocket silent; // holds a free port and never answers
  const std::string at_silent = silent.address();
  struct Case {
    std::string ether;
  } cases[] = {{at_silent}, {"udp://" + at_silent}, {"nowhere"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ether);
    ChildProcess node(NODE, args("n"), {{"ORRERY_ETHER", c.ether}, {"ORRERY_NODE_ID", "3"}});
    EXPECT_EQ(node.waitExit(10s), 1);
    EXPECT_EQ(node.err(), "[airlume] could not open the link to the ether at " + c.ether + "\n");
    EXPECT_EQ(node.out().find("Room ID"), std::string::npos) << "nothing of the node ran";
  }
}

TEST_F(NodeDirs, withoutAMediumTheNodeRunsAlone) {
  ChildProcess node(NODE, args("alone"), {{"ORRERY_ETHER", std::nullopt}, {"ORRERY_NODE_ID", ""}});
  ASSERT_TRUE(node.waitOutContains("Room ID: ", 10s)) << node.out() << node.err();
  EXPECT_EQ(node.out().find("ERROR: radio init failed"), std::string::npos);
  node.write("ver\r");
  EXPECT_TRUE(node.waitOutContains("  -> ", 5s)) << node.out();
  EXPECT_TRUE(node.running());
  // Standard error holds the start event, which says what the banner's "?" stand for, and the
  // console's ready event, and nothing else.
  EXPECT_TRUE(std::regex_match(node.err(),
                               std::regex("[0-9-]+T[0-9:]+Z start: root [^\n]*alone, Room ID [0-9A-F]{64}, "
                                          "radio [^\n]* 22 dBm, station 0, medium \\(none\\): the radio "
                                          "reaches nobody\n"
                                          "[0-9-]+T[0-9:]+Z ready: console open[^\n]*\n")))
      << node.err();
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

// True once `out` holds a whole line that contains `text`.
bool hasLine(const std::string& out, const std::string& text) {
  size_t at = out.find(text);
  return at != std::string::npos && out.find('\n', at) != std::string::npos;
}

TEST_F(NodeDirs, twoNodesOnOneMediumHearEachOthersAdverts) {
  testkit::MediumServer ether;
  ASSERT_TRUE(ether.up()) << ether.process().err();
  testkit::EtherStation monitor(ether.port(), 900, ether::ROLE_MONITOR);
  monitor.hello();

  const std::string at = "udp://" + ether.address();
  ChildProcess a(NODE, args("a"), {{"ORRERY_ETHER", at}, {"ORRERY_NODE_ID", "1"}});
  ChildProcess b(NODE, args("b"), {{"ORRERY_ETHER", at}, {"ORRERY_NODE_ID", "2"}});
  auto started = [](const std::string& out) { return hasLine(out, "Room ID: "); };
  ASSERT_TRUE(a.waitOut(started, 10s)) << a.out() << a.err();
  ASSERT_TRUE(b.waitOut(started, 10s)) << b.out() << b.err();
  const std::string key_a = roomId(a.out()), key_b = roomId(b.out());
  ASSERT_EQ(key_a.size(), 64u);
  ASSERT_EQ(key_b.size(), 64u);

  std::map<uint32_t, Seen> frames; // by frame id
  bool welcomed = false;
  using Clock = std::chrono::steady_clock;
  auto next_hello = Clock::now() + 2s;
  // Reads the monitor's stream until `key`'s advert from `sender` has reached `receiver` intact.
  auto awaitAdvert = [&](const std::string& key, uint32_t sender, uint32_t receiver) {
    auto heard = [&] {
      for (const auto& f : frames)
        if (f.second.sender == sender && advertKey(f.second.payload) == key &&
            f.second.intact_at.count(receiver))
          return true;
      return false;
    };
    auto deadline = Clock::now() + 10s;
    while (!heard() && Clock::now() < deadline) {
      if (Clock::now() > next_hello) { // stations that stay quiet are forgotten
        monitor.hello();
        next_hello = Clock::now() + 2s;
      }
      testkit::Bytes m = monitor.receive(100ms);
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
  ASSERT_TRUE(a.waitOutContains("  -> OK - Advert sent", 5s)) << a.out();
  EXPECT_TRUE(awaitAdvert(key_a, 1, 2)) << "node 1's advert, signed by " << key_a << ", reached node 2";
  b.write("advert\r");
  ASSERT_TRUE(b.waitOutContains("  -> OK - Advert sent", 5s)) << b.out();
  EXPECT_TRUE(awaitAdvert(key_b, 2, 1)) << "node 2's advert, signed by " << key_b << ", reached node 1";
  EXPECT_TRUE(welcomed);

  // The nodes themselves took the frames off the air. The monitor learns of a reception when the frame
  // ends and the node a moment later, so ask until it has.
  for (ChildProcess* node : {&a, &b}) {
    auto deadline = Clock::now() + 5s;
    std::string reply;
    for (;;) {
      const size_t mark = node->out().size();
      auto answered = [&](const std::string& out) { return out.find('}', mark) != std::string::npos; };
      node->write("stats-packets\r");
      ASSERT_TRUE(node->waitOut(answered, 5s)) << node->out();
      reply = node->out().substr(mark);
      if (statField(reply, "recv") >= 1 || Clock::now() >= deadline) break;
      usleep(100'000);
    }
    EXPECT_GE(statField(reply, "recv"), 1) << reply;
    EXPECT_GE(statField(reply, "flood_rx"), 1) << reply;
    EXPECT_EQ(statField(reply, "recv_errors"), 0) << reply;
  }
  EXPECT_TRUE(a.running());
  EXPECT_TRUE(b.running());
}

} // namespace
} // namespace radio_test
