// Messages captured on the air and sent again: refused after a restart as before it, for
// administrators (kept in "/s_contacts") and guests (kept nowhere else) alike, and for a guest the
// access list had to let go.

#include "RoomHarness.h"

#include <filesystem>

using namespace room_test;

namespace {

class RoomReplayTest : public RoomTest {
 protected:
  // What the client put on the air last.
  static std::vector<uint8_t> lastSent(const RoomClient& c) { return c.radio.sent().back().bytes; }

  // A second start of the room on a copy of its files, as after a restart; it hears only what the
  // test hands its radio.
  RoomServer& restarted() {
    air.run(6000); // the access list's save is due 5 s after the last login
    again = std::make_unique<RoomServer>(air, 0x5A, nullptr, false);
    std::filesystem::copy(server->files.dir, again->files.dir,
                          std::filesystem::copy_options::recursive |
                              std::filesystem::copy_options::overwrite_existing);
    again->start();
    air.addNode(again->mesh, again->mesh.getPacketManager(), "restarted room");
    again->mesh.events().setOutput(&log, EventLog::EVENTS);
    return *again;
  }
  void replay(RoomServer& to, const std::vector<uint8_t>& frame) {
    to.radio.deliver(frame);
    air.run(2000);
  }

  std::unique_ptr<RoomServer> again;
  StringPrint log;
};

TEST_F(RoomReplayTest, aCapturedCommandOrGuestPostDoesNotRunAgainAfterARestart) {
  RoomClient& guest = addClient(0x20);
  guest.login(300, "corvo");
  air.run(1500);
  const std::vector<uint8_t> guest_login = lastSent(guest);
  ASSERT_NE(lastResponse(guest), nullptr);
  guest.sendText(301, TEXT_KIND_PLAIN, "only once");
  air.run(1500);
  const std::vector<uint8_t> guest_post = lastSent(guest);
  ASSERT_EQ(server->mesh.getPosts().at(0).text, std::string("only once"));

  RoomClient& admin = loggedIn(0x10, "brassfen");
  admin.sendText(200, TEXT_KIND_COMMAND, "set guest.password letmein");
  air.run(1500);
  const std::vector<uint8_t> set_password = lastSent(admin);
  admin.sendText(201, TEXT_KIND_COMMAND, "reboot");
  air.run(1500);
  const std::vector<uint8_t> reboot = lastSent(admin);
  ASSERT_EQ(server->board.reboots, 1);
  ASSERT_STREQ(server->mesh.getNodePrefs()->guest_password, "letmein");

  RoomServer& room = restarted();
  EXPECT_EQ(room.command("set guest.password corvo"), "OK"); // the operator sets it back
  for (const auto* frame : {&set_password, &reboot, &guest_login, &guest_post}) replay(room, *frame);
  EXPECT_STREQ(room.mesh.getNodePrefs()->guest_password, "corvo");
  EXPECT_EQ(room.board.reboots, 0);
  EXPECT_EQ(room.mesh.getACL().getClient(guest.self_id.pub_key, PUB_KEY_SIZE), nullptr);
  EXPECT_EQ(room.mesh.getPosts().at(0).post_timestamp, 0u); // the post was not stored again
  EXPECT_NE(log.text.find("refused: timestamp not newer than its last"), std::string::npos) << log.text;
  EXPECT_TRUE(room.files.exists(ReplayGuard::FILE_NAME));
  EXPECT_EQ(room.files.read("/s_contacts").size(), ClientACL::RECORD_SIZE); // its format unchanged
}

TEST_F(RoomReplayTest, aGuestTheListLetGoCannotBeLoggedInAgainByItsCapturedLogin) {
  RoomClient& first = loggedIn(0x10, "corvo", 100);
  const std::vector<uint8_t> login = lastSent(first);
  for (int i = 0; i < MAX_CLIENTS; i++) loggedIn(uint8_t(0x20 + i), "corvo", 100);
  ASSERT_EQ(entryOf(first), nullptr); // the least recently active guest made room
  // The seen table forgets the frame, as its ring does after enough traffic; then it comes again.
  mesh::Packet pkt;
  ASSERT_TRUE(pkt.readFrom(login.data(), uint8_t(login.size())));
  server->tables.clear(&pkt);
  replay(*server, login);
  EXPECT_EQ(entryOf(first), nullptr);
  first.login(101, "corvo"); // a newer login is welcome
  air.run(1500);
  EXPECT_NE(entryOf(first), nullptr);
}

} // namespace
