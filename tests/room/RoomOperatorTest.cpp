// What the operator sees: the event log's lines for logins, posts, failed pushes and suspended
// clients; "help" and "clients", paged within the reply buffer, tagged or not, without changing what
// any other command means.

#include "RoomHarness.h"

#include <helpers/SettingsTable.h>

#include <algorithm>
#include <map>
#include <regex>
#include <set>
#include <sstream>

using namespace room_test;

namespace {

// Checks the text an operator gets from the server: event log lines, help pages and the client
// list. SetUp attaches a string to the server's event log before any client logs in, so a test can
// compare the log from the first login on. pages walks a paged command by following the page
// number at the end of each reply, and entries joins the pages back into plain lines. Commands go
// in with a sender timestamp, where 0 stands for the console and another value for a remote
// administrator, and several answers differ between the two.
class RoomOperatorTest : public RoomTest {
 protected:
  void SetUp() override {
    RoomTest::SetUp();
    // Must follow the base SetUp, which creates the server. Whatever the server logged while
    // starting is not in this string.
    server->mesh.events().setOutput(&log, EventLog::EVENTS);
  }
  std::string prefixOf(const RoomClient& c) {
    // Four key bytes make eight hex digits, plus the terminating zero.
    char hex[9];
    mesh::Utils::toHex(hex, c.self_id.pub_key, 4);
    return hex;
  }
  // Every page of a paged command, from the first on, following "... next:N".
  std::vector<std::string> pages(const std::string& command, const std::string& tag = "",
                                 uint32_t sender_timestamp = 0) {
    std::vector<std::string> out;
    std::string line = tag + command;
    // Limits the walk to 40 pages, so a reply that kept pointing to a next page would end the loop
    // and not hang the test.
    for (int guard = 0; guard < 40; guard++) {
      std::string reply = server->command(line.c_str(), sender_timestamp);
      out.push_back(reply);
      std::smatch m;
      // The mark counts only at the very end of a reply. A reply without it is the last page, and
      // an error text also ends the walk, after being added to the result.
      if (!std::regex_search(reply, m, std::regex("\\.\\.\\. next:([0-9]+)$"))) break;
      line = tag + command + " " + m[1].str();
    }
    return out;
  }
  // The lines of the pages, without the "... next" lines and, for clients, the count line.
  static std::vector<std::string> entries(const std::vector<std::string>& pages, bool counted) {
    std::vector<std::string> out;
    for (const std::string& p : pages) {
      std::istringstream in(p);
      // Reset for each page, because the count line is repeated at the top of every page.
      bool first = true;
      // The flag is cleared in the loop's step, which continue also runs, so just the first line
      // of a page is skipped.
      for (std::string l; std::getline(in, l); first = false) {
        if (l.rfind("... next:", 0) == 0 || (counted && first)) continue;
        out.push_back(l);
      }
    }
    return out;
  }
  StringPrint log;
};

TEST_F(RoomOperatorTest, eventsOfLoginsPostsAndASuspendedClientHaveOneStampedLineEach) {
  RoomClient& writer = loggedIn(0x21, "corvo");
  RoomClient& reader = loggedIn(0x22, "corvo");
  RoomClient& stranger = addClient(0x23);
  stranger.login(100, "wrong");
  air.run(2000);
  // Set after the login, so that the login itself completes normally and only the pushes go
  // unanswered.
  reader.ack_mode = AckMode::NONE;
  writer.sendText(200, TEXT_KIND_PLAIN, "hello room");
  // Long enough for all three attempts to time out and for the suspension that follows.
  air.run(60000);

  const std::string stamp = "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z ";
  std::vector<std::string> expected = {
      "login of " + prefixOf(writer) + " as guest, 0 posts unseen",
      "login of " + prefixOf(reader) + " as guest, 0 posts unseen",
      "login of " + prefixOf(stranger) + " refused: wrong password",
      "post stored from " + prefixOf(writer) + ", 10 bytes",
      "push to " + prefixOf(reader) + " given up: no ack \\(failure 1 in a row\\)",
      "push to " + prefixOf(reader) + " given up: no ack \\(failure 2 in a row\\)",
      "push to " + prefixOf(reader) + " given up: no ack \\(failure 3 in a row\\)",
      "client " + prefixOf(reader) + " suspended: no more pushes until it is heard again",
  };
  std::string want;
  for (const std::string& e : expected) want += stamp + e + "\n";
  // The whole log must match, so an additional line, a missing one or a different order fails the
  // test.
  EXPECT_TRUE(std::regex_match(log.text, std::regex(want))) << log.text;

  log.text.clear();
  reader.ack_mode = AckMode::BARE_DIRECT;
  // Any request from a suspended client counts as hearing from it. One second later the log,
  // emptied above, must hold this one line and nothing else.
  reader.sendRequest(300, REQUEST_STATS, {});
  air.run(1000);
  EXPECT_TRUE(
      std::regex_match(log.text, std::regex(stamp + "client " + prefixOf(reader) + " served again\n")))
      << log.text;
}

TEST_F(RoomOperatorTest, servedAgainIsLoggedOnlyForAClientThatWasSuspended) {
  // Two pushes go unanswered, the third is acknowledged: the client was never suspended.
  RoomClient& reader = loggedIn(0x22, "corvo");
  reader.ack_mode = AckMode::NONE;
  server->command("room.post are you there");
  // Runs in steps of 100 ms so that the client can start to acknowledge after the second failure
  // and before the third attempt fails, which would suspend it. The guard ends the wait after 60
  // s.
  for (int guard = 0; entryOf(reader)->extra.room.push_failures < 2 && guard < 600; guard++) air.run(100);
  ASSERT_EQ(entryOf(reader)->extra.room.push_failures, 2);
  reader.ack_mode = AckMode::BARE_DIRECT;
  air.run(15000);
  // The same post three times: two attempts without an answer and the one that was acknowledged,
  // which also sets the failure count back to 0.
  EXPECT_EQ(reader.pushedTexts().size(), 3u);
  EXPECT_EQ(entryOf(reader)->extra.room.push_failures, 0);
  EXPECT_NE(log.text.find("(failure 2 in a row)"), std::string::npos) << log.text;
  EXPECT_EQ(log.text.find("suspended"), std::string::npos) << log.text;
  EXPECT_EQ(log.text.find("served again"), std::string::npos) << log.text;
}

TEST_F(RoomOperatorTest, levelsChooseWhatIsWrittenAndUnknownNamesAreRefused) {
  EventLog::Level level;
  for (auto [name, want] :
       {std::pair{"off", EventLog::OFF}, {"events", EventLog::EVENTS}, {"debug", EventLog::DEBUG}}) {
    ASSERT_TRUE(EventLog::parseLevel(name, level)) << name;
    EXPECT_EQ(level, want);
  }
  // Names must match exactly: an empty name, another case or a trailing space is refused.
  for (const char* bad : {"", "Events", "on", "debug "})
    EXPECT_FALSE(EventLog::parseLevel(bad, level)) << bad;

  RoomClient& c = loggedIn(0x21, "corvo");
  server->mesh.events().setOutput(&log, EventLog::OFF);
  // Emptied because the login above was still logged at the events level.
  log.text.clear();
  c.sendText(200, TEXT_KIND_PLAIN, "quiet");
  air.run(1000);
  EXPECT_EQ(log.text, "");
  server->mesh.events().setOutput(&log, EventLog::DEBUG);
  server->command("set guest.password hush");
  EXPECT_NE(log.text.find("command from the console: set guest.password ..."), std::string::npos) << log.text;
  EXPECT_EQ(log.text.find("hush"), std::string::npos) << "a password in the log";

  // A line too long for the buffer is cut and still ends its line.
  EventLog cut;
  StringPrint out;
  cut.setOutput(&out, EventLog::EVENTS);
  // The time 0 gives a stamp of known text. Stamp and space take 21 characters, and the 400 that
  // follow are more than the line can hold.
  cut.write(EventLog::EVENTS, 0, "%s", std::string(400, 'x').c_str());
  // One byte of the buffer goes to the terminating zero, and the cut text gives up room so that
  // the newline still fits.
  EXPECT_EQ(out.text.size(), EventLog::LINE_SIZE - 1);
  EXPECT_EQ(out.text.substr(0, 21), "1970-01-01T00:00:00Z ");
  EXPECT_EQ(out.text.back(), '\n');
}

TEST_F(RoomOperatorTest, aCommandCarryingASecretIsLoggedByItsNameAndKeyOnly) {
  server->mesh.events().setOutput(&log, EventLog::DEBUG);
  // A secret the log must never show any part of.
  const std::string hex_key = "0123456789ABCDEF02468ACE13579BDF" + std::string(96, 'C');
  struct Case {
    std::string line, logged;
  };
  std::vector<Case> cases = {{"password Sk8Tr4il", "password ..."},
                             // a set of a key the table does not know may be a secret one mistyped
                             {"set guest.pasword Sk8Tr4il", "set guest.pasword ..."},
                             {"set name Hut", "set name Hut"}}; // nothing secret: shown whole
  int marked = 0;
  // Takes the secret keys from the settings table, so a secret setting added later is tested
  // without a change here.
  for (const Setting* s = settingsBegin(); s != settingsEnd(); s++) {
    if (!s->isSecret() || s->key == nullptr || !s->settable(true)) continue;
    // The private key setting takes hex digits, so it gets a value of the right form; the others
    // get a plain word that is easy to search for.
    const std::string value = s->id == SettingId::PRIVATE_KEY ? hex_key : "Sk8Tr4il";
    cases.push_back({std::string("set ") + s->key + " " + value, std::string("set ") + s->key + " ..."});
    marked++;
  }
  // Keeps the test from passing on nothing if the loop found no setting marked as secret.
  EXPECT_GE(marked, 2) << "prv.key and guest.password are marked secret";
  for (const Case& c : cases) {
    // The line is expected from both kinds of sender, and it must be masked whether or not the
    // command itself is accepted.
    for (uint32_t sender : {0u, 12345u}) {
      log.text.clear();
      server->command(c.line.c_str(), sender);
      const std::string from = sender == 0 ? "the console" : "an administrator";
      // The newline straight after the expected text shows that nothing follows the "...".
      EXPECT_NE(log.text.find("command from " + from + ": " + c.logged + "\n"), std::string::npos)
          << c.line << "\n"
          << log.text;
      EXPECT_EQ(log.text.find("Sk8Tr4il"), std::string::npos) << c.line;
      // Looks for each of the key's 16 groups of eight digits, so that a key shown only in part is
      // found too.
      for (size_t at = 0; at + 8 <= hex_key.size(); at += 8)
        EXPECT_EQ(log.text.find(hex_key.substr(at, 8)), std::string::npos) << c.line << ": key digits";
    }
  }
}

TEST_F(RoomOperatorTest, helpListsEveryFamilyOverPagesThatFitTheReplyTaggedOrNot) {
  for (const std::string tag : {"", "07|"}) {
    std::vector<std::string> got = pages("help", tag, 1000); // from an administrator
    ASSERT_GT(got.size(), 1u);
    for (const std::string& p : got) {
      EXPECT_LT(p.size(), size_t(REPLY_BUFFER_SIZE)) << p;
      EXPECT_EQ(p.rfind(tag, 0), 0u) << p;
    }
    // The tag stands only at the start of a reply, so it is removed from the first line of each
    // page; the other lines do not carry it.
    std::vector<std::string> lines = entries(got, false);
    if (!tag.empty())
      for (std::string& l : lines)
        if (l.rfind(tag, 0) == 0) l.erase(0, tag.size());
    EXPECT_EQ(lines.front(), "get KEY, set KEY VALUE: settings (help settings)");
    EXPECT_EQ(lines.back(), "help [N]: page N of this list; help settings [N]: the settings");
    // A set drops duplicates, so equal sizes mean that no line was repeated where one page ends
    // and the next begins.
    EXPECT_EQ(std::set<std::string>(lines.begin(), lines.end()).size(), lines.size()) << "a line twice";
  }
  // Pages count from 1, so both a number past the end and 0 are refused, for the console and an
  // administrator alike.
  EXPECT_EQ(server->command("help 99"), "no such page");
  EXPECT_EQ(server->command("help 0", 1000), "no such page");
}

// "help N" is page N: "help" is page 1, and each page starts where the one before it ended; a tag
// does not move where pages end. From an administrator "help" is page 1; the console shows it whole.
TEST_F(RoomOperatorTest, helpPagesAreNumberedAndTheConsoleShowsTheWholeList) {
  const uint32_t admin = 1000;
  std::vector<std::string> got = pages("help", "", admin);
  ASSERT_GT(got.size(), 2u);
  EXPECT_EQ(server->command("help 1", admin), got[0]);
  for (size_t n = 0; n < got.size(); n++) {
    std::string number = std::to_string(n + 1);
    EXPECT_EQ(server->command(("help " + number).c_str(), admin), got[n]) << number;
    // Sent from the console: with a page number even the console gets a single page as its reply.
    // The page must be the same as without a tag, so pages have to leave room for one.
    EXPECT_EQ(server->command(("01|help " + number).c_str()), "01|" + got[n]) << number;
    if (n + 1 < got.size()) {
      EXPECT_NE(got[n].find("... next:" + std::to_string(n + 2)), std::string::npos);
    }
  }
  std::vector<std::string> lines = entries(got, false);

  server->console.text.clear();
  // The reply is empty because the list goes straight to the console output, where the reply
  // buffer does not limit it.
  EXPECT_EQ(server->command("help"), "");
  std::string whole;
  for (const std::string& l : lines) whole += l + "\r\n";
  EXPECT_EQ(server->console.text, whole);
}

// "help settings" lists every key a sender may set, from the settings table, with the values it
// takes and its value now as get shows it; secrets are not shown.
TEST_F(RoomOperatorTest, helpSettingsListsEverySettableKeyWithItsRangeAndValue) {
  const uint32_t admin = 1000;
  // Saving this also sets advert.interval from its starting value, which is below the allowed 60
  // minutes, to 0. The list of expected lines below relies on that.
  server->command("set name Lounge");
  server->command("set push.pace ack");
  for (bool local : {true, false}) {
    SCOPED_TRACE(local ? "console" : "admin");
    std::vector<std::string> lines;
    if (local) {
      server->console.text.clear();
      EXPECT_EQ(server->command("help settings"), "");
      std::istringstream in(server->console.text);
      // Console lines end in "\r\n" and getline removes only the "\n", so the last character is
      // cut off here.
      for (std::string l; std::getline(in, l);) lines.push_back(l.substr(0, l.size() - 1)); // "\r"
    } else {
      std::vector<std::string> got;
      for (int page = 1; page < 40; page++) {
        std::string reply = server->command(("help settings " + std::to_string(page)).c_str(), admin);
        if (reply == "no such page") break;
        // The three bytes kept free are for a tag such as "07|", which is put in front of the
        // reply.
        EXPECT_LT(reply.size(), size_t(REPLY_BUFFER_SIZE - 3)) << reply;
        got.push_back(reply);
      }
      EXPECT_EQ(server->command("help settings", admin), got.at(0));
      lines = entries(got, false);
    }
    std::set<std::string> keys;
    // The expected keys depend on the sender, since some settings may be changed from the console
    // only.
    for (const Setting* s = settingsBegin(); s != settingsEnd(); s++)
      if (s->key != nullptr && s->settable(local)) keys.insert(s->key);
    ASSERT_EQ(lines.size(), keys.size());
    for (const std::string& l : lines) {
      std::string key = l.substr(0, l.find(' '));
      // Erasing returns 0 for a key that is unknown or was listed before. Together with the equal
      // counts above, this proves that each key is listed exactly once.
      EXPECT_EQ(keys.erase(key), 1u) << l;
      const Setting* row = findSetting(key.c_str(), false, local);
      if (row == nullptr || row->isSecret()) continue;
      std::string got = server->command(("get " + key).c_str(), local ? 0 : admin);
      // "get" puts "> " before a value and has a longer text for an unsupported setting; both are
      // brought to the form the help list uses before comparing.
      if (got.rfind("> ", 0) == 0) got.erase(0, 2);
      if (got == UNSUPPORTED_REPLY) got = "unsupported";
      EXPECT_EQ(l.substr(l.find(": ") + 2), got) << l;
    }
    for (const char* expected : {"name text: Lounge", "guest.password text: (secret)",
                                 "advert.interval 0,60..240: 0", "tx -9..22: 22", "push.pace timer|ack: ack",
                                 "repeat on|off: off", "loop.detect off|minimal|moderate|strict: off",
                                 "radio FREQ,BW,SF,CR (at restart): 869.6179809,62.5,8,5"})
      EXPECT_NE(std::find(lines.begin(), lines.end(), expected), lines.end()) << expected;
  }
}

TEST_F(RoomOperatorTest, clientsShowsEachClientOnceWithItsDeliveryState) {
  std::vector<RoomClient*> cs;
  // Six guests, and with the administrator below seven clients, enough to need more than one page.
  for (uint8_t h = 0x31; h < 0x37; h++) cs.push_back(&loggedIn(h, "corvo"));
  RoomClient& admin = loggedIn(0x40, "brassfen");
  cs[0]->ack_mode = AckMode::NONE;
  admin.sendText(200, TEXT_KIND_PLAIN, "one");
  air.run(60000); // the others acknowledge; the first gives up

  std::vector<std::string> got = pages("clients");
  ASSERT_GT(got.size(), 1u);
  for (const std::string& p : got) {
    EXPECT_LT(p.size(), size_t(REPLY_BUFFER_SIZE - 3)) << "must fit with a tag too: " << p;
    // Each page repeats the total, so a page read on its own still tells how many clients there
    // are.
    EXPECT_EQ(p.rfind("7 clients\n", 0), 0u) << p;
  }
  std::vector<std::string> lines = entries(got, true);
  ASSERT_EQ(lines.size(), 7u);
  std::map<std::string, int> heard; // seconds since each was last heard
  for (const std::string& l : lines) {
    std::string who = l.substr(0, 8);
    SCOPED_TRACE(l);
    // The silent guest still has the post unseen. The administrator has none unseen although it
    // never got a push, because its own post does not count for it.
    std::string state = who == prefixOf(*cs[0])  ? " guest unseen:1 ack:no fails:3 suspended"
                        : who == prefixOf(admin) ? " admin unseen:0 ack:no fails:0"
                                                 : " guest unseen:0 ack:no fails:0";
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, std::regex(who + state + " heard:([0-9]+)s")));
    heard[who] = std::stoi(m[1]);
  }
  // An acknowledgement counts as hearing from a client: later than the post that was pushed.
  EXPECT_LT(heard[prefixOf(*cs[1])], heard[prefixOf(admin)]);
  // The values are seconds since a client was heard, so a larger one means a longer silence.
  EXPECT_GT(heard[prefixOf(*cs[0])], heard[prefixOf(admin)]); // silent since its login
  EXPECT_EQ(server->command("clients 7"), "no such page");
}

TEST_F(RoomOperatorTest, theNewNamesLeaveEveryOtherCommandAsItWas) {
  EXPECT_EQ(server->command("clients"), "no clients");
  // Command names must match as whole words: neither a longer word that begins with one nor a
  // shortened one may reach the new commands.
  for (const char* line : {"helpme", "clientsx", "helper 1", "client", "hel"})
    EXPECT_EQ(server->command(line), "Unknown command") << line;
  EXPECT_EQ(server->command("ver"), "v1.17.1 (Build: 14 Aug 2026)");
  EXPECT_NE(server->command("clock"), "Unknown command");
}

} // namespace
