// room-client as a room's user meets it: a room choice that failed stops what depends on it and is
// made good by the room's advert heard later; replies of several lines are printed as lines; a guest
// the restarted room forgot logs in again by itself and its post goes through, while the room's event
// log shows what it refused; a post beyond the room's share is reported once, as refused; Ctrl-C
// gives up the command that waits.

#include "ProcessRig.h"

#include <csignal>
#include <regex>
#include <thread>

using namespace e2e;
using testkit::ChildProcess;
using testkit::programPath;
using namespace std::chrono_literals;

namespace {

constexpr uint32_t ANNEX = 1, LOUNGE = 2, ALICE = 11;

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST(ClientUse, aFailedRoomChoiceStopsWhatDependsOnItUntilTheRoomsAdvertIsHeardLater) {
  TempDir dir;
  Ether ether;
  Room annex(ether, ANNEX, dir.path + "/annex");
  Room lounge(ether, LOUNGE, dir.path + "/lounge");
  ASSERT_EQ(lounge.console("set name Lounge"), "OK");
  // The Lounge has sent no advert yet (its first comes 16 s after its start): its name is unknown.
  Client alice(ether, ALICE, dir.path + "/alice", {"--timeout", "4"});
  alice.run("room " + annex.key, "room");
  alice.run("login corvo", "login");

  size_t from = alice.eventCount();
  alice.send("room Lounge");
  ether::JsonValue e;
  ASSERT_TRUE(alice.waitEvent("error", 20, &e, from));
  EXPECT_TRUE(contains(text(e, "message"), "no advert heard from 'Lounge'")) << text(e, "message");
  // Neither the room chosen before nor the one room heard stands in for it.
  for (const char* command : {"stats", "post hello", "login corvo", "sync"}) {
    SCOPED_TRACE(command);
    size_t mark = alice.eventCount();
    alice.send(command);
    ASSERT_TRUE(alice.waitEvent("error", 10, &e, mark));
    EXPECT_EQ(text(e, "message"), "no room: 'Lounge' not heard yet (its advert is still looked for)");
  }
  EXPECT_TRUE(alice.events("stats").empty());
  EXPECT_TRUE(alice.events("posted").empty());
  EXPECT_EQ(alice.events("login").size(), 1u);

  // The Lounge's advert, heard after the room command gave up, chooses it.
  from = alice.eventCount();
  EXPECT_EQ(lounge.console("advert"), "OK - Advert sent");
  ASSERT_TRUE(alice.waitEvent("room", 20, &e, from));
  EXPECT_EQ(text(e, "room"), lounge.key);
  EXPECT_TRUE(flag(e, "late"));
  EXPECT_TRUE(flag(e, "pinned_now"));
  EXPECT_EQ(text(alice.run("login corvo", "login"), "room"), lounge.key);
  EXPECT_EQ(text(alice.run("stats", "stats"), "room"), lounge.key);
}

TEST(ClientUse, aRoomChoiceThatFailsInAScriptRunsNothingAfterIt) {
  TempDir dir;
  Ether ether;
  Room annex(ether, ANNEX, dir.path + "/annex");
  // The client knows the Annex (by its key), and no room by the name asked for.
  {
    Client alice(ether, ALICE, dir.path + "/alice");
    alice.run("room " + annex.key, "room");
  }
  ChildProcess script(programPath("room-client"),
                      {"--ether", ether.address(), "--dir", dir.path + "/alice", "--timeout", "3", "--room",
                       "Lounge", "--password", "corvo", "-x", "post hello", "-x", "stats"});
  EXPECT_EQ(script.waitExit(40s), 1);
  EXPECT_EQ(script.out().find("logged in"), std::string::npos) << script.out();
  EXPECT_EQ(script.out().find("posted"), std::string::npos) << script.out();
  EXPECT_EQ(script.out().find("stats of"), std::string::npos) << script.out();
  EXPECT_TRUE(contains(script.out(), "error: post: no room: 'Lounge' not heard yet")) << script.out();
  EXPECT_TRUE(contains(script.out(), "error: stats: no room: 'Lounge' not heard yet")) << script.out();
}

TEST(ClientUse, repliesOfSeveralLinesArePrintedAsLinesInTheTextForm) {
  TempDir dir;
  Ether ether;
  Room annex(ether, ANNEX, dir.path + "/annex");
  ChildProcess admin(programPath("room-client"),
                     {"--ether", ether.address(), "--dir", dir.path + "/alice", "--room", annex.key,
                      "--password", "brassfen", "-x", "cmd clients", "-x", "cmd help"});
  ASSERT_EQ(admin.waitExit(60s), 0) << admin.out() << admin.err();
  const std::string out = admin.out();
  // The room was chosen by key and has not advertised yet: it has no name to show.
  const std::string room = "\\(" + annex.key.substr(0, 8) + "\\): ";
  EXPECT_TRUE(
      std::regex_search(out, std::regex("\n" + room + "1 clients\n  [0-9A-F]{8} admin unseen:0 .*\n")))
      << out;
  EXPECT_TRUE(std::regex_search(out, std::regex("\n" + room + "[^\n]+\n  [^\n]+\n  [^\n]+\n"))) << out;
  EXPECT_EQ(out.find('?'), std::string::npos) << out;
}

TEST(ClientUse, aGuestTheRestartedRoomForgotLogsInAgainByItselfAndItsPostGoesThrough) {
  TempDir dir;
  Ether ether;
  Room annex(ether, ANNEX, dir.path + "/annex");
  Client alice(ether, ALICE, dir.path + "/alice", {"--room", annex.key, "--password", "corvo"});
  alice.run("login", "login");
  alice.run("post before the restart", "posted");

  // Guests live in the room's memory only.
  annex.kill();
  annex.start();
  size_t from = alice.eventCount();
  ether::JsonValue posted = alice.run("post after the restart", "posted", 90);
  EXPECT_EQ(text(posted, "text"), "after the restart");
  ether::JsonValue again, login;
  ASSERT_TRUE(alice.waitEvent("login-again", 1, &again, from));
  EXPECT_EQ(text(again, "command"), "post");
  ASSERT_TRUE(alice.waitEvent("login", 1, &login, from));
  EXPECT_EQ(text(login, "role"), "guest");
  EXPECT_TRUE(alice.events("error").empty());

  // The room said what it refused: the guest's message from before its login again.
  std::string hash = alice.key.substr(0, 2);
  EXPECT_TRUE(contains(annex.process().err(),
                       "message from " + hash + " refused: no client of that hash is logged in"))
      << annex.process().err();
  EXPECT_TRUE(contains(annex.process().err(), "post stored from " + alice.key.substr(0, 8)))
      << annex.process().err();
}

TEST(ClientUse, ctrlCGivesUpTheWaitingCommandAndTheLinesBehindItAndWithNothingWaitingLeaves) {
  TempDir dir;
  Ether ether;
  Client alice(ether, ALICE, dir.path + "/alice", {"--timeout", "300"});
  alice.run("rooms", "rooms"); // reading commands
  size_t from = alice.eventCount();
  alice.send("room Nowhere\nrooms\nwait 1");
  std::this_thread::sleep_for(2s); // read, and the first waits for the advert
  ::kill(alice.process().pid(), SIGINT);
  ether::JsonValue e;
  ASSERT_TRUE(alice.waitEvent("error", 10, &e, from));
  EXPECT_EQ(text(e, "command"), "room");
  EXPECT_EQ(text(e, "message"), "cancelled (Ctrl-C), and 2 commands waiting behind it dropped");
  // The client goes on reading commands.
  alice.run("rooms", "rooms");
  EXPECT_EQ(alice.events("rooms").size(), 2u);
  ::kill(alice.process().pid(), SIGINT);
  EXPECT_EQ(alice.process().waitExit(15s), 1); // the cancelled command failed
}

} // namespace
