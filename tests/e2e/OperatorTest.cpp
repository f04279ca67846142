// The room and its client as their users meet them: one node per directory and one client per
// directory; a client that restarts is not sent again what it has already received; the operator
// sees the room's events on standard error (standard output stays the console) and its clients with
// "clients"; room-console talks to a node's TCP console; the programs' command lines explain
// themselves. The restarted client and the operator's view of a suspended one run in simulated time.

#include "ProcessRig.h"

#include <MediumServer.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <regex>
#include <thread>

using namespace e2e;
using testkit::ChildProcess;
using testkit::programPath;
using namespace std::chrono_literals;

namespace {

// Node ids on the medium, different for each process running at the same time. A restarted client
// takes its old id again, as bob does with 12, since the rig tells the simulated clock by this id
// which node has gone and which is to join.
constexpr uint32_t ROOM = 1, ALICE = 11, BOB = 12;

void sleepSeconds(int s) {
  std::this_thread::sleep_for(std::chrono::seconds(s));
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Has the kernel choose the port: the socket is bound to port 0 on loopback, the number it got is
// read back, and the socket is closed so that the node can listen there. Nothing holds the port
// after the return, so callers start their node with it straight away.
uint16_t freeTcpPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  // Zeroed, so sin_port is 0, which asks bind for any free port.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t len = sizeof(a);
  // Overwrites the address with the one really bound; only now does sin_port hold the chosen
  // number, in network byte order.
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// The options for logging in to this room, with the test's own behind them. The room's key must be
// known by now, so the Room has to be started first.
std::vector<std::string> clientArgs(const Room& room, const char* password,
                                    std::vector<std::string> more = {}) {
  std::vector<std::string> args = {"--room", room.key, "--password", password};
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// The holder is found by the directory alone: the second node has another node id (2), so a clash
// of ids on the medium cannot be what stops it.
TEST(Operator, aSecondNodeOrClientOnTheSameDirectoryIsRefusedNamingTheHolder) {
  TempDir dir;
  Ether ether;
  Room room(ether, ROOM, dir.path + "/room");
  ChildProcess second(programPath("simple_room_server"), {"-d", dir.path + "/room"},
                      {{"ORRERY_ETHER", ether.address()}, {"ORRERY_NODE_ID", "2"}});
  EXPECT_EQ(second.waitExit(10s), 1);
  // The whole of standard error is compared, so a second line would fail the test as much as a
  // wrong process id.
  EXPECT_EQ(second.err(), "Portduino: " + dir.path + "/room is in use by process " +
                              std::to_string(room.process().pid()) + "\n");
  // A node prints its Room ID when it starts; without that line the refusal came before the start
  // went that far.
  EXPECT_FALSE(contains(second.out(), "Room ID")) << "the second node ran";
  // The first still answers, with its own settings.
  EXPECT_EQ(room.console("get name").empty(), false);

  Client alice(ether, ALICE, dir.path + "/alice");
  // With --json the client tells its refusal on standard output, so out() is searched here and not
  // err().
  ChildProcess again(programPath("room-client"),
                     {"--ether", ether.address(), "--dir", dir.path + "/alice", "--json", "-x", "rooms"});
  EXPECT_EQ(again.waitExit(10s), 1);
  EXPECT_TRUE(contains(again.out(), dir.path + "/alice is in use by process")) << again.out();
}

// Three runs of bob on one directory: the first receives a post and is killed, the second must get
// only the newer post as new, and the third asks for both again. Each run is a new Client with its
// own process, so its events count from 0.
TEST(Operator, aRestartedClientIsNotSentWhatItHadReceived) {
  TempDir dir;
  Ether ether(Time::SIMULATED);
  Room room(ether, ROOM, dir.path + "/room");
  Client alice(ether, ALICE, dir.path + "/alice", clientArgs(room, "corvo"));
  auto bob = std::make_unique<Client>(ether, BOB, dir.path + "/bob", clientArgs(room, "corvo"));
  alice.run("login", "login");
  bob->run("login", "login");
  alice.run("post the first", "posted");
  ASSERT_TRUE(bob->waitEvent("push", 40)) << "no push reached bob";
  bob->kill(); // no chance to say goodbye: what it keeps must already be on disk

  bob = std::make_unique<Client>(ether, BOB, dir.path + "/bob", clientArgs(room, "corvo"));
  bob->run("login", "login");
  alice.run("post the second", "posted");
  // A push the killed client never acknowledged may still come once more, marked as a repeat.
  auto fresh = [](const ether::JsonValue& e) { return !flag(e, "repeat"); };
  ether::JsonValue push;
  // The filter is needed because a repeat of the first post may be the first push to arrive;
  // without it the text compared next could be that of the wrong post.
  ASSERT_TRUE(bob->waitEvent("push", 40, &push, 0, fresh));
  EXPECT_EQ(text(push, "text"), "the second");
  ether.pause(6); // the room would push the first post again by now
  std::vector<std::string> texts;
  for (const ether::JsonValue& e : bob->events("push"))
    if (fresh(e)) texts.push_back(text(e, "text"));
  // Equality of the whole list catches both faults at once: the first post sent as new, and the
  // second one delivered twice as new.
  EXPECT_EQ(texts, (std::vector<std::string>{"the second"}));
  bob->kill();

  // --from-start asks for everything again.
  bob = std::make_unique<Client>(ether, BOB, dir.path + "/bob", clientArgs(room, "corvo", {"--from-start"}));
  bob->run("login", "login");
  // Waits for the later of the two posts, so the earlier one should be there as well when the list
  // is gathered; the comparison below then checks the order too.
  ASSERT_TRUE(bob->waitEvent("push", 40, nullptr, 0, [&](const ether::JsonValue& e) {
    return fresh(e) && text(e, "text") == "the second";
  }));
  texts.clear();
  for (const ether::JsonValue& e : bob->events("push"))
    if (fresh(e)) texts.push_back(text(e, "text"));
  EXPECT_EQ(texts, (std::vector<std::string>{"the first", "the second"}));
}

// Bob logs in and is killed before the post, so the pushes to him stay unanswered until the room
// suspends him. The test then reads this from both sides: the reply to "clients" and the event
// log.
TEST(Operator, theEventLogIsOnStandardErrorAndClientsShowsASuspendedClient) {
  TempDir dir;
  Ether ether(Time::SIMULATED);
  Room room(ether, ROOM, dir.path + "/room");
  // The console's start: up to the end of the Room ID line.
  ASSERT_TRUE(room.process().waitOutContains(room.key + "\r\n", 5s));
  // Kept for the comparison near the end. It is taken only after the Room ID line is complete, or
  // the rest of that line would look like output added later.
  std::string console_at_start = room.process().out();
  Client alice(ether, ALICE, dir.path + "/alice", clientArgs(room, "brassfen"));
  auto bob = std::make_unique<Client>(ether, BOB, dir.path + "/bob", clientArgs(room, "corvo"));
  EXPECT_EQ(text(alice.run("login", "login"), "role"), "admin");
  bob->run("login", "login");
  // The room names clients by the first 8 digits of their 64-digit keys, both in the log and in
  // the reply to "clients".
  std::string bob_prefix = bob->key.substr(0, 8), alice_prefix = alice.key.substr(0, 8);
  bob->kill();

  alice.run("post is anyone there", "posted");
  // A command goes once (it is not repeated), so its reply may be lost to a push on the air: ask again.
  std::string reply;
  // Ends as soon as a reply shows the suspension. A round waits at most 3 + 10 + 35 = 48 s, so 25
  // rounds end within 1200 s of simulated time.
  for (int i = 0; i < 25 && !contains(reply, "suspended"); i++) {
    ether.pause(3);
    // Marked before sending and anew in each round, so a reply from an earlier round is not taken
    // for this one's.
    size_t from = alice.eventCount();
    alice.send("cmd clients");
    ether::JsonValue e;
    if (alice.waitEvent("reply", 10, &e, from))
      reply = text(e, "text");
    else
      alice.waitEvent("error", 35, nullptr, from); // a lost one ends with its time-out
  }
  // One line per client after the count: bob has the post unseen and is left alone.
  EXPECT_TRUE(contains(reply, "2 clients\n")) << reply;
  // Three failed deliveries are what suspends bob: fails:3 stands together with the word
  // suspended, while his one post still counts as unseen.
  EXPECT_TRUE(std::regex_search(
      reply, std::regex(bob_prefix + " guest unseen:1 ack:no fails:3 suspended heard:[0-9]+s")))
      << reply;
  // Here heard: follows fails:0 directly, so the pattern also shows that alice is not suspended.
  EXPECT_TRUE(
      std::regex_search(reply, std::regex(alice_prefix + " admin unseen:0 ack:no fails:0 heard:[0-9]+s")))
      << reply;

  std::string events = room.process().err();
  // The time stamp that opens each log line, in UTC to the second, with the blank after it.
  const std::string stamp = "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z ";
  // The entries are regular expressions, not plain text. The 15 bytes are those of "is anyone
  // there": 2 + 1 + 6 + 1 + 5; the word "post" and the blank after it belong to the command.
  for (const std::string& line :
       {"start: root " + dir.path + "/room, Room ID " + room.key +
            ", radio 869.618 MHz .*, station [0-9]+ at 127\\.0\\.0\\.1, medium udp://.*",
        "login of " + alice_prefix + " as admin.*", "login of " + bob_prefix + " as guest.*",
        "post stored from " + alice_prefix + ", 15 bytes",
        "push to " + bob_prefix + " given up: .*failure 1.*",
        "push to " + bob_prefix + " given up: .*failure 3.*", "client " + bob_prefix + " suspended.*"}) {
    // Stamp and pattern must fill a line from its start to its end, since a dot does not match a
    // line break. An entry without a stamp, or with unexpected text behind it, is not found.
    EXPECT_TRUE(std::regex_search(events, std::regex("(^|\n)" + stamp + line + "\n"))) << line << "\n"
                                                                                       << events;
  }
  // The console saw none of it: no command was typed, so nothing was added after the start.
  EXPECT_EQ(room.process().out(), console_at_start);

  // Served again after a new login.
  bob = std::make_unique<Client>(ether, BOB, dir.path + "/bob", clientArgs(room, "corvo"));
  bob->run("login", "login");
  // The new process has no events yet, so any push counts: it is the post that waited while bob
  // was suspended.
  ASSERT_TRUE(bob->waitEvent("push", 40));
  EXPECT_TRUE(contains(room.process().err(), "client " + bob_prefix + " served again"));
}

// Runs on the wall clock and starts the medium and the node by hand, because the medium has to be
// killed and replaced at the same address while the node runs on.
TEST(Operator, theEventLogSaysWhenTheMediumIsLostAndWhenItIsBack) {
  TempDir dir;
  auto medium = std::make_unique<testkit::MediumServer>();
  ASSERT_TRUE(medium->up());
  // Copied while the first medium is up: the second must listen on exactly this address, the one
  // the node was started with.
  std::string address = medium->address();
  ChildProcess node(programPath("simple_room_server"), {"-d", dir.path + "/room"},
                    {{"ORRERY_ETHER", address}, {"ORRERY_NODE_ID", "1"}});
  // Waits for the line break after the 64 digits as well, so that the console text saved next ends
  // with a whole line.
  ASSERT_TRUE(node.waitOut(
      [](const std::string& o) { return std::regex_search(o, std::regex("Room ID: [0-9A-F]{64}\r\n")); },
      15s))
      << node.out() << node.err();
  std::string console = node.out();

  medium->process().stop(SIGKILL);
  // The Z is the end of the time stamp, so the match also shows that the message is a stamped log
  // line.
  EXPECT_TRUE(
      node.waitErr([&](const std::string& e) { return contains(e, "Z medium lost: " + address); }, 15s))
      << node.err();
  ChildProcess again(programPath("airlume-ether"), {"--listen", address});
  // The message is accepted on either stream: standard error is waited on for up to 10 s, then
  // standard output is looked at once.
  ASSERT_TRUE(again.waitErr([](const std::string& e) { return contains(e, "listening on"); }, 10s) ||
              contains(again.out(), "listening on"));
  EXPECT_TRUE(
      node.waitErr([&](const std::string& e) { return contains(e, "Z medium back: " + address); }, 15s))
      << node.err();
  EXPECT_TRUE(node.running());
  // Losing the medium and getting it back must leave the console as it was; both messages belong
  // to standard error.
  EXPECT_EQ(node.out(), console);
}

TEST(Operator, roomConsoleSendsEachLineAndPrintsItsReplyOnALineOfItsOwn) {
  TempDir dir;
  std::string listen = "127.0.0.1:" + std::to_string(freeTcpPort());
  ChildProcess node(programPath("simple_room_server"), {"-d", dir.path + "/room"},
                    {{"VARNHOLT_SERIAL_LISTEN", listen}, {"ORRERY_ETHER", std::nullopt}});
  ASSERT_TRUE(node.waitOutContains("serial: listening on", 15s)) << node.out() << node.err();
  sleepSeconds(2); // past the node's start-up pause
  ChildProcess console(programPath("room-console"), {"localhost:" + listen.substr(listen.find(':') + 1)});
  // Six lines but five replies: "quit" ends the console and adds nothing to the expected text.
  console.write("ver\nhelp\nset name Lounge\nget name\nclients\nquit\n");
  EXPECT_EQ(console.waitExit(20s), 0) << console.out() << console.err();
  // The local console shows help whole: the 160-byte reply limit is the radio's.
  EXPECT_EQ(console.out(), std::string("v1.17.1 (Build: 14 Aug 2026)\n") +
                               "get KEY, set KEY VALUE: settings (help settings)\n"
                               "ver, board, clock, clock sync, time SECS\n"
                               "advert, advert.zerohop: send our advert\n"
                               "neighbors, neighbor.remove KEY\n"
                               "stats-core, stats-radio, stats-packets, clear stats\n"
                               "region [put|remove|default|list|load|save]\n"
                               "sensor list [N], sensor get KEY, sensor set KEY V\n"
                               "tempradio FREQ,BW,SF,CR,MINS; password PW\n"
                               "log, log start, log stop, log erase\n"
                               "clients [N]: clients and their delivery\n"
                               "setperm KEY PERMS, get acl: access list\n"
                               "room.post TEXT: post as the room\n"
                               "posts [N], receipts #N|TIME: who has each post\n"
                               "post.remove #N|TIME: take a post away\n"
                               "ban KEY_PREFIX, unban KEY_PREFIX, bans [N]\n"
                               "ban.export NAME, ban.import NAME: /NAME.bans\n"
                               "reboot, poweroff, erase, powersaving [on|off]\n"
                               "help [N]: page N of this list; help settings [N]: the settings\n"
                               "OK\n"
                               "> Lounge\n"
                               "no clients\n");
}

// A reboot given as the last line is a success; with a line still behind it, that line cannot be
// delivered and the console reports failure. The node itself ends with 0 in both cases.
TEST(Operator, rebootThroughAPipedRoomConsoleEndsTheNodeAndTheConsoleWithStatus0) {
  TempDir dir;
  struct Case {
    std::string lines;
    int status;
    std::string says;
  } cases[] = {
      {"ver\nreboot\n", 0, "room-console: the node has ended, as 'reboot' asked"},
      {"reboot\nver\n", 1, "room-console: 1 line after it not sent"},
  };
  // Both cases use one directory, so the node of the first must have exited before the second
  // starts; the wait at the end of the body sees to that.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lines);
    std::string listen = "127.0.0.1:" + std::to_string(freeTcpPort());
    ChildProcess node(programPath("simple_room_server"), {"-d", dir.path + "/room"},
                      {{"VARNHOLT_SERIAL_LISTEN", listen}, {"ORRERY_ETHER", std::nullopt}});
    ASSERT_TRUE(node.waitOutContains("serial: listening on", 15s)) << node.out() << node.err();
    sleepSeconds(2); // past the node's start-up pause
    ChildProcess console(programPath("room-console"), {listen});
    console.write(c.lines);
    // Ends the input as a finished pipe does; no "quit" is among the lines.
    console.closeInput();
    EXPECT_EQ(console.waitExit(20s), c.status) << console.out() << console.err();
    EXPECT_TRUE(contains(console.err(), c.says)) << console.err();
    EXPECT_EQ(node.waitExit(10s), 0);
  }
}

// The same form is asked of all four programs: nothing on standard output, one line on standard
// error, and a failing status whose exact value is left open here.
TEST(Operator, aBadOptionIsOneLineNamingItAndPointingAtHelp) {
  struct Case {
    std::string program;
    std::vector<std::string> args;
    std::string says;
  } cases[] = {
      {"simple_room_server", {"--bogus"}, "unknown option --bogus"},
      {"simple_room_server", {"-d"}, "a value is missing for -d"},
      {"room-client", {"--bogus"}, "unknown option --bogus"},
      {"room-client", {"--timeout"}, "--timeout needs a value"},
      {"room-console", {"--bogus"}, "unknown option --bogus"},
      {"room-console", {"127.0.0.1:1", "127.0.0.1:2"}, "one HOST:PORT only"},
      {"airlume-ether", {"--bogus"}, "unknown option \"--bogus\""},
  };
  for (const Case& c : cases) {
    // Names the case by its last argument, so args must not be empty in any case.
    SCOPED_TRACE(c.program + " " + c.args.back());
    ChildProcess p(programPath(c.program), c.args);
    EXPECT_NE(p.waitExit(10s), 0);
    EXPECT_EQ(p.out(), "");
    const std::string err = p.err();
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_TRUE(contains(err, c.says)) << err;
    // The two halves are looked for separately, so the program's name may stand there with a path
    // before it.
    EXPECT_TRUE(contains(err, "(see ") && contains(err, c.program + " --help)")) << err;
  }
}

// Fixes the exact exit statuses: 0 for help and version, 1 for a node given a bad environment
// value, 64 for a bad command line of the client or the console. The values cover text that is no
// number, a node id too large for 32 bits (99999999999 is above 4294967295), and the ports 99999
// and 0, outside 1 to 65535.
TEST(Operator, commandLinesExplainThemselves) {
  TempDir dir;
  struct Case {
    std::string program;
    std::vector<std::string> args;
    testkit::Environment env;
    int status;
    std::string says; // on standard output for status 0, else anywhere
  } cases[] = {
      {"simple_room_server", {"--version"}, {}, 0, "Varnholt: v1.17.1\n"},
      {"simple_room_server", {"--help"}, {}, 0, "VARNHOLT_EVENT_LOG"},
      {"simple_room_server", {"--help"}, {}, 0, "ORRERY_NODE_ID"},
      {"simple_room_server",
       {"-d", dir.path + "/a"},
       {{"ORRERY_NODE_ID", "abc"}},
       1,
       "ORRERY_NODE_ID=abc is not"},
      {"simple_room_server",
       {"-d", dir.path + "/a"},
       {{"ORRERY_NODE_ID", "99999999999"}},
       1,
       "ORRERY_NODE_ID=99999999999"},
      {"simple_room_server",
       {"-d", dir.path + "/a"},
       {{"VARNHOLT_EVENT_LOG", "loud"}},
       1,
       "VARNHOLT_EVENT_LOG=loud"},
      {"room-client", {"--dir", dir.path + "/c", "--bogus"}, {}, 64, "unknown option --bogus"},
      {"room-client",
       {"--dir", dir.path + "/c", "--ether", "127.0.0.1:99999", "-x", "rooms"},
       {},
       64,
       "bad medium address '127.0.0.1:99999'"},
      {"room-console", {"127.0.0.1:0"}, {}, 64, "bad address '127.0.0.1:0'"},
      {"room-console", {"--bogus"}, {}, 64, "unknown option --bogus"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program + " " + c.args.back());
    ChildProcess p(programPath(c.program), c.args, c.env);
    EXPECT_EQ(p.waitExit(10s), c.status);
    std::string where = c.status == 0 ? p.out() : p.out() + p.err();
    EXPECT_TRUE(contains(where, c.says)) << where;
  }
}

} // namespace
