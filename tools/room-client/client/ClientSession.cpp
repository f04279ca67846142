/*
 * Runs command lines one at a time against a room and reports the results as events, with a text
 * for people and fields for scripts. run() parses a line; a command that needs an answer fills
 * _pending in begin(), sends with attempt() and returns. Then tick() handles retries and
 * time-outs, while the on... handlers match what was heard to _pending and end the command through
 * finish() or fail(). Those two replace _pending, and finish() may start another command, so code
 * after them must not rely on the old one. A new line can run once busy() is false.
 */
#include "ClientSession.h"

#include "HostClocks.h"

#include <Utils.h>
#include <helpers/AdvertDataHelpers.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sstream>

namespace roomclient {

namespace {

// Airtime of a frame of typical size, the unit of the waits below.
constexpr int TYPICAL_FRAME = 100;
// The room's refusal of a post: a text of about 60 bytes, queued 400 ms after the post's ack.
constexpr int REFUSAL_FRAME = 80;
constexpr unsigned long REFUSAL_AFTER_ACK_MS = 400;
// What a room that refuses a post begins its text with.
const char REFUSAL_PREFIX[] = "post not stored";

// Text of nothing but blanks gives an empty string. The carriage return counts as a blank, so
// lines from a file with CRLF line ends work too.
std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// Splits at white space and knows no quotes, so a password typed after "login" cannot contain a
// blank.
std::vector<std::string> words(const std::string& s) {
  std::istringstream in(s);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// Digits only: a sign or a blank is refused, which strtoul would let through. Ten digits at most
// keep the sum well inside 64 bits, so the range test can come after the loop: 4294967295 passes
// and 4294967296 does not. On failure `out` is untouched, and callers count on that for their
// defaults.
bool parseUint32(const std::string& s, uint32_t& out) {
  if (s.empty() || s.size() > 10) return false;
  unsigned long long v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + unsigned(c - '0');
  }
  if (v > 0xFFFFFFFFull) return false;
  out = uint32_t(v);
  return true;
}

// The empty test is needed because strtod turns empty text into 0 with `end` at the terminator;
// that is how "wait" without a number is refused. The upper limit is 365 days.
bool parseSeconds(const std::string& s, double& out) {
  char* end = nullptr;
  double v = std::strtod(s.c_str(), &end);
  if (s.empty() || *end != 0 || !std::isfinite(v) || v < 0 || v > 86400.0 * 365) return false;
  out = v;
  return true;
}

const char* typeName(uint8_t type) {
  switch (type) {
  case ADV_TYPE_CHAT:
    return "chat";
  case ADV_TYPE_REPEATER:
    return "repeater";
  case ADV_TYPE_ROOM:
    return "room";
  case ADV_TYPE_NONE:
    return "unknown";
  default:
    return "other";
  }
}

// The time is shown in UTC, whatever the time zone of the machine.
std::string clockText(uint32_t t) {
  time_t tt = time_t(t);
  struct tm tm {};
  gmtime_r(&tt, &tm);
  char buf[32];
  strftime(buf, sizeof(buf), "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// One decimal is kept: 2.34 becomes "2.3 s".
std::string seconds(double s) {
  char buf[32];
  snprintf(buf, sizeof(buf), "%.1f s", s);
  return buf;
}

Json routeJson(const Arrival& how) {
  return jsonString(how.flood ? "flood" : "direct");
}

} // namespace

// Nodes heard are written at most this often: a flood of adverts from new keys does not turn into a
// flood of writes.
constexpr unsigned long NODES_SAVE_GAP_MS = 10000;

// The last save is set one gap into the past, so the first call of saveNodesSoon() writes at once
// instead of waiting 10 seconds. This holds just after the clock's start too, since the unsigned
// subtraction wraps and wraps back.
ClientSession::ClientSession(RoomClientNode& node, mesh::MillisecondClock& ms, mesh::RTCClock& rtc,
                             EventSink& out, SessionOptions options)
    : _node(node), _ms(ms), _rtc(rtc), _out(out), _opt(std::move(options)),
      _nodes_saved_at(ms.getMillis() - NODES_SAVE_GAP_MS) {
  // Loaded before any command runs, so that a name chosen in an earlier run stands for the same
  // key in this one.
  if (!_opt.pins_file.empty()) _pins.load(_opt.pins_file);
}

const char* ClientSession::helpText() {
  return "Commands (one per line):\n"
         "  rooms                     the rooms and other nodes heard so far\n"
         "  room NAME|KEY             talk to this room (waits for its advert when it is not known yet;\n"
         "                            a name stands for the key it had when first chosen)\n"
         "  login [PASSWORD [SINCE]]  log in; SINCE: timestamp of the newest post already seen\n"
         "  post TEXT                 post a text to the room (at most 150 bytes)\n"
         "  stats                     the room's statistics\n"
         "  telemetry                 the room's sensor readings\n"
         "  admins                    the room's administrators (administrators only)\n"
         "  receipts [N]              who has each of my last N posts (5; at most 32)\n"
         "  cmd COMMAND               run a command on the room (administrators only)\n"
         "  sync [SINCE]              how many posts are unseen; SINCE moves the sync point\n"
         "  advert [local]            send our own advert (by flood, or to the neighbours only)\n"
         "  wait SECONDS              keep listening (pushed posts are shown as they arrive)\n"
         "  help                      this list\n"
         "  quit                      leave\n"
         "Lines that are empty or start with # are skipped. Ctrl-C gives up the command that waits\n"
         "(and the lines typed after it); with nothing waiting it leaves.\n";
}

// ---- reports ----------------------------------------------------------------------------------------

std::string ClientSession::roomLabel(const KnownNode& n) const {
  // A node without a name is shown by its short key in parentheses alone.
  return (n.name[0] ? printable(n.name) + " " : std::string()) + "(" + n.shortKey() + ")";
}

// Starts the report of a command that got its answer, with the fields such reports share. rtt_ms
// counts from begin(), so it covers every attempt and, for a command resumed after a new login,
// that login too; `attempts` counts from the resumption. An end_ms of 0 means now; reportPosted()
// passes the moment of the ack instead. It reads _pending, so it has to be called before finish().
Event ClientSession::started(const char* name, const std::string& human, unsigned long end_ms) {
  Event e(name, human);
  if (_pending.room) e.add("room", _pending.room->fullKey()).add("name", std::string(_pending.room->name));
  e.add("attempts", (long long)_pending.attempts)
      .add("rtt_ms", (long long)((end_ms ? end_ms : _ms.getMillis()) - _pending.started_ms))
      .add("sent_at", jsonNumber(_pending.started));
  return e;
}

void ClientSession::finish(bool ok) {
  // A failure is noted only over EXIT_OK, so it does not hide an earlier EXIT_BAD_COMMAND.
  if (!ok && _status == EXIT_OK) _status = EXIT_FAILED;
  // Taken out before _pending is reset. The reset has to come before run(), which refuses every
  // command while another is pending. After a failure the line that waited for the login is
  // dropped.
  std::string then = ok ? _pending.then : std::string();
  _pending = Pending();
  if (_resume.op != Op::NONE) {
    // The login again made for a command that got no answer: that command goes on, or fails with it.
    Pending command = std::move(_resume);
    // A moved-from Pending may still hold its old op, and fail() below comes back into finish():
    // without this reset the same command would be taken up again.
    _resume = Pending();
    if (ok) {
      resume(std::move(command));
    } else {
      // The command becomes the pending one again so that fail() reports it under its own name,
      // after the error already reported for the login. Its room is not null, as mayLogInAgain()
      // made sure.
      _pending = std::move(command);
      fail("no answer from " + roomLabel(*_pending.room) + ", and none to logging in again");
    }
    return;
  }
  if (!then.empty()) run(then);
}

// Gives up the running command and whatever hangs on it. _resume has to go first: finish() would
// otherwise take a cancelled login for one that failed and report the command behind it as well.
// Returns false when nothing was running.
bool ClientSession::cancel(const std::string& why) {
  if (!busy()) return false;
  _resume = Pending();
  _pending.then.clear();
  fail(why);
  return true;
}

// Reports the pending command as failed and ends it. The event is built first because finish()
// wipes _pending; callers return right after, or copy what they still need beforehand. A failed
// post carries its text, so a script can tell which one was lost.
void ClientSession::fail(const std::string& message) {
  Event e("error", "error: " + _pending.command + ": " + message);
  e.add("command", _pending.command).add("message", message).add("sent_at", jsonNumber(_pending.started));
  if (_pending.op == Op::POST) e.add("text", _pending.text);
  _out.emit(e);
  finish(false);
}

// For a line that could not be understood or run. It leaves _pending alone, so a command that is
// waiting goes on, and its exit status replaces an earlier EXIT_FAILED.
void ClientSession::badCommand(const std::string& message) {
  Event e("error", "error: " + message);
  e.add("command", "usage").add("message", message);
  _out.emit(e);
  _status = EXIT_BAD_COMMAND;
}

// A failed write is a warning and does not change the exit status. Without a file name the sync
// points live in memory only.
void ClientSession::saveSyncPoints() {
  if (_opt.sync_file.empty()) return;
  std::string error;
  if (!_node.nodes().saveSyncPoints(_opt.sync_file, error)) {
    Event e("warning", "warning: " + error);
    e.add("message", error);
    _out.emit(e);
  }
}

// What a command that got no answer in time is told, with what may be wrong.
std::string ClientSession::noAnswer() const {
  // The room is not null here: tick() deals with the two waiting operations, which have none,
  // before it asks for this text. The cases below run from the most specific cause to the most
  // general, so their order matters.
  const KnownNode& room = *_pending.room;
  std::string text = "no answer from " + roomLabel(room);
  // The permissions mean something only after a login, hence the test of logged_in first.
  bool admin = room.logged_in && std::string(roleName(room.permissions)) == "admin";
  bool for_admins = _pending.op == Op::COMMAND ||
                    (_pending.op == Op::REQUEST && _pending.request_code == REQUEST_ADMIN_LIST);
  // A room stays silent to a wrong password and to a request it does not accept from this client.
  if (_pending.op == Op::LOGIN) return text + " (wrong password, out of range, or the room is busy)";
  if (for_admins && !admin)
    return text + " (not logged in as administrator, out of range, or the room is busy)";
  if (!room.logged_in && _pending.op == Op::REQUEST)
    return text + " (not logged in, out of range, or the room is busy)";
  // A room that does not know a request stays silent to it.
  if (_pending.op == Op::REQUEST && _pending.request_code == REQUEST_RECEIPTS)
    return text + " (the room may not know receipts, or is out of range or busy)";
  // A room that restarted has forgotten its guests: it takes their messages for a stranger's.
  if (room.logged_in && !_pending.logged_in_again)
    return text + " (the room may have restarted and forgotten the login: log in again; or out of range, or "
                  "the room is busy)";
  // Also reached by a command that was already repeated after a new login: a forgotten login no
  // longer explains that silence.
  return text + " (out of range, or the room is busy)";
}

// Writes now if the last write is at least 10 seconds old, else leaves it to tick(). New nodes
// heard at 0, 3 and 7 seconds cause one write at 0 and one at 10 that covers the other two.
void ClientSession::saveNodesSoon() {
  _nodes_dirty = true;
  if (_ms.getMillis() - _nodes_saved_at >= NODES_SAVE_GAP_MS) saveNodes();
}

// Writes what is still unsaved without regard to the gap, for the moment when no further tick()
// will come.
void ClientSession::saveState() {
  if (_nodes_dirty) saveNodes();
}

// The flag and the time are set before the write is tried. A failing disk thus gives one warning
// per change, not one per tick, and without a file name millisUntilDue() does not keep reporting a
// save as due.
void ClientSession::saveNodes() {
  _nodes_dirty = false;
  _nodes_saved_at = _ms.getMillis();
  if (_opt.nodes_file.empty()) return;
  std::string error;
  if (!_node.nodes().save(_opt.nodes_file, error)) {
    Event e("warning", "warning: " + error);
    e.add("message", error);
    _out.emit(e);
  }
}

// ---- running commands -------------------------------------------------------------------------------

void ClientSession::run(const std::string& raw) {
  // Trimming comes first, so an indented '#' line is a comment too. Comments and empty lines are
  // skipped even while a command is running.
  std::string line = trim(raw);
  if (line.empty() || line[0] == '#') return;
  // This holds for every command, help and quit included: the line is reported as a bad command
  // and is not queued.
  if (busy()) {
    badCommand("busy with " + _pending.command);
    return;
  }
  size_t sp = line.find_first_of(" \t");
  std::string cmd = line.substr(0, sp);
  // The argument text keeps its inner blanks, which matters for post and cmd. Commands that may
  // have to log in first also get the whole line, since needsLogin() stores it to be run again.
  std::string rest = sp == std::string::npos ? "" : trim(line.substr(sp));

  if (cmd == "help" || cmd == "?") {
    Event e("help", helpText());
    e.add("text", helpText());
    _out.emit(e);
  } else if (cmd == "quit" || cmd == "exit") {
    _quit = true;
  } else if (cmd == "rooms") {
    cmdRooms();
  } else if (cmd == "room") {
    cmdRoom(rest);
  } else if (cmd == "login") {
    cmdLogin(rest);
  } else if (cmd == "post") {
    cmdPost(line, rest);
  } else if (cmd == "stats") {
    cmdRequest(line, "stats", REQUEST_STATS);
  } else if (cmd == "telemetry") {
    cmdRequest(line, "telemetry", REQUEST_TELEMETRY);
  } else if (cmd == "admins") {
    cmdRequest(line, "admins", REQUEST_ADMIN_LIST);
  } else if (cmd == "receipts") {
    cmdReceipts(line, rest);
  } else if (cmd == "cmd") {
    cmdCommand(line, rest);
  } else if (cmd == "sync") {
    cmdSync(line, rest);
  } else if (cmd == "advert") {
    cmdAdvert(rest);
  } else if (cmd == "wait" || cmd == "listen") {
    cmdWait(rest);
  } else {
    badCommand("unknown command '" + cmd + "' (try help)");
  }
}

// Replaces _pending as a whole, so nothing of an earlier command survives; callers set their own
// fields afterwards and before attempt(). `started` is wall-clock time for the reports, started_ms
// the monotonic time for measuring. The deadline covers all attempts together: a time-out of 30
// seconds is 30000 ms from now, however many tries fit in.
void ClientSession::begin(Op op, const std::string& command, KnownNode* room) {
  _pending = Pending();
  _pending.op = op;
  _pending.command = command;
  _pending.room = room;
  _pending.started = wallSeconds();
  _pending.started_ms = _ms.getMillis();
  _pending.deadline = _ms.getMillis() + (unsigned long)(_opt.timeout_s * 1000.0);
}

// Gives the room to talk to, or reports why there is none and returns null, after which the caller
// just returns. If no room was asked for and exactly one is known, that one is taken.
KnownNode* ClientSession::currentRoom(const std::string& command) {
  if (_room) return _room;
  if (!_room_failed.empty()) {
    // Never another room in the place of the one asked for.
    Event e("error", "error: " + command + ": no room: " + _room_failed);
    e.add("command", command).add("message", "no room: " + _room_failed);
    _out.emit(e);
    if (_status == EXIT_OK) _status = EXIT_FAILED;
    return nullptr;
  }
  KnownNode* only = nullptr;
  int rooms = 0;
  for (int i = 0; i < _node.nodes().count(); i++) {
    if (_node.nodes().at(i).type == ADV_TYPE_ROOM) {
      only = &_node.nodes().at(i);
      rooms++;
    }
  }
  if (rooms == 1) {
    // in_use goes with _room: it is set wherever _room is, and cleared when the session leaves the
    // room. _room_chosen stays false here, which makes cmdLogin() refuse to send a password to a
    // room that was merely the one heard.
    only->in_use = true;
    return _room = only;
  }
  Event e("error", "error: " + command + ": no room chosen (use: room NAME|KEY)");
  e.add("command", command).add("message", "no room chosen");
  _out.emit(e);
  if (_status == EXIT_OK) _status = EXIT_FAILED;
  return nullptr;
}

// With a password at hand, a room this run has not logged in to is logged in to first.
bool ClientSession::needsLogin(KnownNode& room, const std::string& line) {
  // True means that a login took the place of the command and the caller must stop. finish() runs
  // the stored line from the start once the login succeeds; logged_in is set by then, so the line
  // does not end up here again.
  if (room.logged_in || _opt.password.empty()) return false;
  cmdLogin("");
  // Set after cmdLogin(), whose begin() would wipe it. If the login was refused or could not be
  // sent, the line sits in an idle _pending and the next begin() discards it.
  _pending.then = line;
  return true;
}

void ClientSession::cmdRooms() {
  std::vector<Json> list;
  std::string human = "known nodes:";
  NodeTable& t = _node.nodes();
  for (int i = 0; i < t.count(); i++) {
    KnownNode& n = t.at(i);
    const uint8_t* pin = n.name[0] ? _pins.find(n.name) : nullptr;
    // Marks only the node whose key is the pinned one; another node that uses the same name is
    // listed without the mark.
    bool pinned = pin && n.id.matches(pin);
    list.push_back(Json::object({{"key", jsonString(n.fullKey())},
                                 {"name", jsonString(n.name)},
                                 {"type", jsonString(typeName(n.type))},
                                 {"advert_time", Json(n.advert_timestamp)},
                                 {"logged_in", Json(n.logged_in)},
                                 {"route", Json(n.hasRoute())},
                                 {"pinned", Json(pinned)}}));
    human += "\n  " + n.shortKey() + "  " + typeName(n.type) + "  " + printable(n.name) +
             (pinned ? "  (name pinned)" : "") + (n.logged_in ? "  (logged in)" : "") +
             (&n == _room ? "  <- current" : "");
  }
  if (t.count() == 0) human += " none yet";
  Event e("rooms", human);
  e.add("nodes", Json(list));
  _out.emit(e);
}

// A full key is taken as it is. A name pinned to a key stands for that key, unless another node now
// calls itself so; a name not pinned yet is pinned to the one node that has it. A key prefix stands for
// the one key it begins. Whatever fits more than one node is refused, naming their keys.
ClientSession::Resolved ClientSession::resolveRoom(const std::string& what, KnownNode*& room,
                                                   bool& pinned_now, std::string& why,
                                                   std::vector<std::string>& keys) {
  NodeTable& t = _node.nodes();
  pinned_now = false;
  keys.clear();
  uint8_t pub[PUB_KEY_SIZE];
  // A full key need not have been heard: put() gives its node a place in the table. Nothing is
  // pinned, since no name was used.
  if (what.size() == 2 * PUB_KEY_SIZE && mesh::Utils::fromHex(pub, PUB_KEY_SIZE, what.c_str())) {
    room = t.put(mesh::Identity(pub));
    if (room) return Resolved::FOUND;
    why = "no place for another node (every known node is in use)";
    return Resolved::REFUSED;
  }
  if (const uint8_t* pinned = _pins.find(what)) {
    std::string pinned_key = toHex(pinned, PUB_KEY_SIZE), others;
    // The pinned key goes first and every other bearer of the name behind it, so more than one
    // entry means a clash and keys[1] is the first rival named in the message.
    keys.push_back(pinned_key);
    for (KnownNode* n : t.named(what))
      if (!n->id.matches(pinned)) {
        keys.push_back(n->fullKey());
        others += (others.empty() ? "" : ", ") + n->fullKey();
      }
    if (keys.size() > 1) {
      why = "'" + what + "' was pinned to " + pinned_key + " when first chosen, but " + others +
            " now calls itself so too; choose by key: room " + pinned_key + " for the pinned room, room " +
            keys[1] + " for the other";
      return Resolved::REFUSED;
    }
    // The list is for refusals; a room that was found leaves it empty.
    keys.clear();
    // Looked up by key, not by name, so the pin also holds when the node has not been heard in
    // this run or now calls itself something else.
    room = t.put(mesh::Identity(pinned));
    if (!room) {
      why = "no place for another node (every known node is in use)";
      return Resolved::REFUSED;
    }
    // A node without a name gets the pinned one, so that reports can show it. A name already there
    // is kept.
    if (!room->name[0]) copyPrintable(room->name, sizeof(room->name), what);
    return Resolved::FOUND;
  }
  std::vector<KnownNode*> found = t.named(what);
  bool by_name = !found.empty();
  // Key prefixes are tried only when no node has this name, so a node named "ab" wins over the
  // keys that begin with ab.
  if (!by_name) found = t.withKeyPrefix(what);
  if (found.size() == 1) {
    room = found[0];
    // A key prefix is not a name and is not pinned. A pin is saved at once; if that fails, it
    // still holds for this run.
    if (by_name) {
      _pins.pin(what, room->id.pub_key);
      pinned_now = true;
      std::string error;
      if (!_opt.pins_file.empty() && !_pins.save(_opt.pins_file, error)) {
        Event e("warning", "warning: " + error);
        e.add("message", error);
        _out.emit(e);
      }
    }
    return Resolved::FOUND;
  }
  // `why` stays empty: this is not an error yet, and the caller may wait for an advert.
  if (found.empty()) return Resolved::UNKNOWN;
  std::string list;
  for (KnownNode* n : found) {
    keys.push_back(n->fullKey());
    list += (list.empty() ? "" : ", ") + n->fullKey();
  }
  why = by_name ? "'" + what + "' is the name of " + std::to_string(found.size()) + " nodes: " + list +
                      "; choose one by key: room KEY"
                : "'" + what + "' begins " + std::to_string(found.size()) + " keys: " + list +
                      "; give more of the key";
  return Resolved::REFUSED;
}

// Reports a choice that fits several nodes, or none that can be used. The keys go out as a list of
// their own, so a script can pick one without taking the message apart. There is no pending
// command to end here; onAdvert() does that itself.
void ClientSession::refuse(const std::string& command, const std::string& message,
                           const std::vector<std::string>& keys) {
  std::vector<Json> list;
  for (const std::string& k : keys) list.push_back(jsonString(k));
  Event e("error", "error: " + command + ": " + message);
  e.add("command", command).add("message", message).add("keys", Json(list));
  _out.emit(e);
  if (_status == EXIT_OK) _status = EXIT_FAILED;
}

void ClientSession::chooseRoom(KnownNode& room, bool pinned_now) {
  // The room left behind is released, unless the same room is chosen again.
  if (_room && _room != &room) _room->in_use = false;
  _room = &room;
  _room_chosen = true;
  room.in_use = true;
  // Read before _sought is cleared. cmdRoom() empties _sought before it comes here, so this is
  // true only when an advert brings the room after the command had given up.
  bool late = !_sought.empty();
  _room_failed.clear();
  _sought.clear();
  Event e("room", "talking to " + roomLabel(room) + (pinned_now ? ", its name now pinned to its key" : "") +
                      (late ? " (its advert came after the room command had given up)" : ""));
  e.add("room", room.fullKey())
      .add("name", std::string(room.name))
      .add("pinned_now", pinned_now)
      .add("late", late);
  _out.emit(e);
}

// A failed choice leaves no room chosen: not the one chosen before, nor the one room heard.
void ClientSession::roomFailed(const std::string& why) {
  if (_room) _room->in_use = false;
  _room = nullptr;
  _room_chosen = false;
  // currentRoom() quotes this reason to each later command that needs a room, until a choice
  // succeeds.
  _room_failed = why;
  _sought.clear();
}

void ClientSession::lookForRoomLater(const std::string& what) {
  // The order counts: roomFailed() clears _sought, so it is set afterwards. From then on
  // onAdvert() tries the name again with each advert.
  roomFailed("'" + what + "' not heard yet (its advert is still looked for)");
  _sought = what;
}

void ClientSession::cmdRoom(const std::string& what) {
  // A room whose name contains a blank has to be chosen by its key.
  if (what.empty() || what.find_first_of(" \t") != std::string::npos) {
    badCommand("room: give one name or key");
    return;
  }
  KnownNode* n = nullptr;
  bool pinned_now = false;
  std::string why;
  std::vector<std::string> keys;
  switch (resolveRoom(what, n, pinned_now, why, keys)) {
  case Resolved::FOUND:
    // Resolving a full key or a pinned name may have added a node to the table.
    saveNodesSoon();
    _sought.clear();
    chooseRoom(*n, pinned_now);
    return;
  case Resolved::REFUSED:
    refuse("room", why, keys);
    roomFailed("room " + what + " was refused");
    return;
  case Resolved::UNKNOWN:
    // The earlier room is given up before the wait begins, so a time-out leaves no room chosen
    // rather than the old one. The name is kept in _pending.text, where onAdvert() and tick() find
    // it.
    roomFailed("'" + what + "' not heard yet");
    begin(Op::WAIT_ROOM, "room", nullptr);
    _pending.text = what;
  }
}

// Takes no argument, a password, or a password and SINCE. A password typed here is used instead of
// the one from the options. The arguments are checked before the room, so a malformed line is
// reported as such even when no room is chosen.
void ClientSession::cmdLogin(const std::string& args) {
  std::vector<std::string> w = words(args);
  if (w.size() > 2) {
    badCommand("login: too many arguments");
    return;
  }
  uint32_t since = 0;
  if (w.size() == 2 && !parseUint32(w[1], since)) {
    badCommand("login: SINCE is a timestamp in seconds");
    return;
  }
  std::string password = w.empty() ? _opt.password : w[0];
  if (password.size() > MAX_PASSWORD) {
    badCommand("login: password too long");
    return;
  }
  KnownNode* room = currentRoom("login");
  if (!room) return;
  if (!_room_chosen) {
    // The one room heard is not one the user chose: a password goes only to a room named.
    Event e("error", "error: login: no room chosen, and a password goes only to a room named with room "
                     "NAME|KEY (or --room)");
    e.add("command", "login").add("message", "no room chosen");
    _out.emit(e);
    if (_status == EXIT_OK) _status = EXIT_FAILED;
    return;
  }
  if (w.size() < 2) {
    // Asking for everything again also forgets which posts were received.
    if (_opt.from_start) room->newest_post = 0;
    since = room->newest_post;
  }
  begin(Op::LOGIN, "login", room);
  _pending.text = password;
  _pending.since = since;
  attempt();
}

// The length limit counts bytes, not characters, so text with accents reaches it sooner.
void ClientSession::cmdPost(const std::string& line, const std::string& text) {
  if (text.empty()) {
    badCommand("post: nothing to post");
    return;
  }
  if (text.size() > MAX_POST_TEXT) {
    badCommand("post: text longer than " + std::to_string(MAX_POST_TEXT) + " bytes");
    return;
  }
  KnownNode* room = currentRoom("post");
  if (!room || needsLogin(*room, line)) return;
  begin(Op::POST, "post", room);
  _pending.text = text;
  // Taken once for the whole post: its attempts carry the same timestamp and differ in the attempt
  // number. Requests, by contrast, take a new timestamp in every attempt.
  _pending.timestamp = _rtc.getCurrentTimeUnique();
  attempt();
}

// `name` is what reports call the command; `line` is kept only for the case that a login has to
// come first.
void ClientSession::cmdRequest(const std::string& line, const std::string& name, uint8_t code) {
  KnownNode* room = currentRoom(name);
  if (!room || needsLogin(*room, line)) return;
  begin(Op::REQUEST, name, room);
  _pending.request_code = code;
  attempt();
}

void ClientSession::cmdReceipts(const std::string& line, const std::string& args) {
  uint32_t n = 5;
  // parseUint32 leaves the default of 5 alone when there is no argument. The range check comes
  // before the cast to uint8_t below.
  if (!args.empty() && (!parseUint32(args, n) || n < 1 || n > uint32_t(MAX_RECEIPT_POSTS))) {
    badCommand("receipts: N is a number of posts from 1 to " + std::to_string(MAX_RECEIPT_POSTS));
    return;
  }
  KnownNode* room = currentRoom("receipts");
  if (!room || needsLogin(*room, line)) return;
  begin(Op::REQUEST, "receipts", room);
  _pending.request_code = REQUEST_RECEIPTS;
  _pending.max_posts = uint8_t(n);
  attempt();
}

void ClientSession::cmdCommand(const std::string& line, const std::string& text) {
  if (text.empty()) {
    badCommand("cmd: no command given");
    return;
  }
  if (text.size() > 160) {
    badCommand("cmd: command too long");
    return;
  }
  KnownNode* room = currentRoom("cmd");
  if (!room || needsLogin(*room, line)) return;
  begin(Op::COMMAND, "cmd", room);
  _pending.text = text;
  // Set once, as attemptsFor() allows a command a single attempt.
  _pending.timestamp = _rtc.getCurrentTimeUnique();
  attempt();
}

void ClientSession::cmdSync(const std::string& line, const std::string& args) {
  uint32_t since = 0;
  if (!args.empty() && !parseUint32(args, since)) {
    badCommand("sync: SINCE is a timestamp in seconds");
    return;
  }
  KnownNode* room = currentRoom("sync");
  if (!room || needsLogin(*room, line)) return;
  begin(Op::SYNC, "sync", room);
  _pending.since = since;
  // Tested after begin() because fail() reports and ends the pending command. Without an argument
  // `since` stays 0.
  if (!room->hasRoute()) {
    fail("no route to the room yet (a room answers sync requests only along a route; log in first)");
    return;
  }
  attempt();
}

// Done as soon as the advert is handed to the node: no answer is expected, so nothing becomes
// pending and the next line can run at once.
void ClientSession::cmdAdvert(const std::string& args) {
  if (!args.empty() && args != "local") {
    badCommand("advert: 'advert' floods, 'advert local' reaches the neighbours only");
    return;
  }
  bool flood = args.empty();
  if (!_node.sendSelfAdvert(_opt.name.c_str(), flood)) {
    Event e("error", "error: advert: could not send (no free packet)");
    e.add("command", "advert").add("message", "no free packet");
    _out.emit(e);
    if (_status == EXIT_OK) _status = EXIT_FAILED;
    return;
  }
  Event e("advert-sent",
          std::string("sent our advert as '") + _opt.name + "'" + (flood ? " by flood" : " to neighbours"));
  e.add("name", _opt.name).add("route", flood ? "flood" : "direct");
  _out.emit(e);
}

void ClientSession::cmdWait(const std::string& args) {
  double s;
  if (!parseSeconds(args, s)) {
    badCommand("wait: give a number of seconds");
    return;
  }
  begin(Op::WAIT, "wait", nullptr);
  // Replaces the deadline set by begin(), so "wait 90" lasts 90 seconds even with a time-out of
  // 30. tick() ends it as a success.
  _pending.deadline = _ms.getMillis() + (unsigned long)(s * 1000.0);
}

// ---- attempts, retries and time-outs ----------------------------------------------------------------

// How long one attempt waits for its answer: the message's and the answer's airtime, the room's reply
// delay and, per relay, a relay's random hold-back and its own transmission.
unsigned long ClientSession::attemptWait(const KnownNode& room) const {
  // With an airtime of 300 ms and a route over 2 relays this gives 2000 + 900 + 4800 = 7700 ms;
  // without a route, 3000 + 1800 = 4800 ms. The mask takes the number of hops out of out_path_len.
  unsigned long a = _node.airtimeFor(TYPICAL_FRAME);
  if (room.hasRoute()) return 2000 + 3 * a + 8 * a * (room.out_path_len & PATH_COUNT_MASK);
  return 3000 + 6 * a;
}

// A ring of the last 16 request tags; the 17th overwrites the oldest. It outlives the commands, so
// that onResponse() knows a late answer to a finished request when it comes.
void ClientSession::noteRequestTag(uint32_t ts) {
  _recent_tags[_next_tag] = ts;
  _next_tag = (_next_tag + 1) % 16;
}

bool ClientSession::isRequestTag(uint32_t ts) const {
  // 0 stands for a slot not used yet, so a tag of 0 is not recognised.
  for (uint32_t t : _recent_tags)
    if (t != 0 && t == ts) return true;
  return false;
}

// Sends the pending message once and sets the time for the next try. Needs an operation with a
// room; the two waiting ones do not come here. Sync keeps its route on a retry because a room
// answers it only along one.
void ClientSession::attempt() {
  Pending& p = _pending;
  KnownNode& room = *p.room;
  // Every further attempt floods: the route we had may be what failed.
  if (p.attempts > 0 && room.hasRoute() && p.op != Op::SYNC) room.out_path_len = NO_ROUTE;
  p.attempts++;
  bool sent = false;
  switch (p.op) {
  case Op::LOGIN:
    sent = _node.sendLogin(room, _rtc.getCurrentTimeUnique(), p.since, p.text.c_str());
    break;
  case Op::POST: {
    uint32_t code = 0;
    // The attempt number starts at 0, so four attempts use 0 to 3. Each sending has its own ack
    // code, and all are kept: an ack for the first try still counts after the second went out.
    sent = _node.sendText(room, p.timestamp, TEXT_KIND_PLAIN, uint8_t(p.attempts - 1), p.text.c_str(), code);
    if (sent) p.tags.push_back(code);
    break;
  }
  case Op::REQUEST: {
    uint32_t ts = _rtc.getCurrentTimeUnique();
    uint8_t body[2] = {0, 0}; // telemetry: all readings (inverted mask 0); admin list: reserved zeros
    // Statistics are asked for with an empty body. Receipts send the number of posts wanted as
    // their one byte.
    size_t body_len = p.request_code == REQUEST_TELEMETRY ? 1 : p.request_code == REQUEST_ADMIN_LIST ? 2 : 0;
    if (p.request_code == REQUEST_RECEIPTS) {
      body[0] = p.max_posts;
      body_len = 1;
    }
    sent = _node.sendRequest(room, ts, p.request_code, body, body_len);
    if (sent) {
      // The timestamp doubles as the tag by which the answer is recognised. It goes into _pending
      // for this command and into the ring for answers that come too late.
      p.tags.push_back(ts);
      noteRequestTag(ts);
    }
    break;
  }
  case Op::COMMAND: {
    uint32_t unused;
    // The ack code is not used: a command ends with the room's reply text, in onText().
    sent = _node.sendText(room, p.timestamp, TEXT_KIND_COMMAND, 0, p.text.c_str(), unused);
    break;
  }
  case Op::SYNC: {
    uint32_t code = 0;
    sent = _node.sendSync(room, _rtc.getCurrentTimeUnique(), p.since, code);
    if (sent) p.tags.push_back(code);
    break;
  }
  default:
    return;
  }
  if (!sent) {
    // A full packet pool ends the command at once, even with attempts left. `p` refers to
    // _pending, which fail() has replaced, hence the return.
    fail("could not send (no free packet)");
    return;
  }
  // Clients that lost their messages in one collision must not all try again at the same moment.
  unsigned long wait = attemptWait(room);
  // Adds a random share of up to about half: a wait of 4800 ms becomes something between 4800 and
  // about 7200.
  wait += _node.getRNG()->nextInt(0, uint32_t(wait / 2 + 1));
  // After the last attempt this is when its answer is given up on (the time-out may still be far).
  p.next_try = _ms.getMillis() + wait;
}

int ClientSession::attemptsFor(Op op) const {
  // A command is run once only: repeating it could run it twice.
  return op == Op::COMMAND ? 1 : _opt.attempts;
}

// A message the room leaves unanswered after every attempt, though this run logged in to it: a room
// that restarted has forgotten its guests. With the password at hand the client logs in again, once,
// and then tries the message again. A command is not tried again: it might run twice.
bool ClientSession::mayLogInAgain() const {
  // Asked once the last attempt has gone unanswered. logged_in_again limits this to one new login
  // per command. The password must be one that this very room accepted earlier, as noted by
  // reportLogin(), so it does not go to another room.
  const Pending& p = _pending;
  if (p.logged_in_again || !p.room || !p.room->logged_in) return false;
  if (p.op != Op::POST && p.op != Op::REQUEST && p.op != Op::SYNC) return false;
  return !_password.empty() && _password_room == p.room->fullKey();
}

void ClientSession::logInAgain() {
  KnownNode& room = *_pending.room;
  Event e("login-again", "no answer from " + roomLabel(room) + " to " + _pending.command +
                             ": the room may have restarted and forgotten the login; logging in again");
  e.add("command", _pending.command).add("room", room.fullKey()).add("name", std::string(room.name));
  _out.emit(e);
  // Moved aside before begin() overwrites _pending; finish() takes it up again when the login
  // ends. `room` refers to the node itself and stays valid.
  _resume = std::move(_pending);
  // Until the new login succeeds the room counts as not logged in, so if it fails, a later command
  // logs in first.
  room.logged_in = false;
  begin(Op::LOGIN, "login", &room);
  _pending.text = _password;
  // Starts from the newest post received even with from_start, so a new login in the middle of a
  // run does not ask for everything again.
  _pending.since = room.newest_post;
  attempt();
}

// The command again, with a time-out of its own. A post takes a new timestamp: the room takes none
// older than the login's.
void ClientSession::resume(Pending command) {
  _pending = std::move(command);
  // The command gets its full number of attempts again, and the first of them may use a known
  // route instead of flooding. Its earlier tags stay, so a late answer to the first round still
  // completes it.
  _pending.attempts = 0;
  _pending.timestamp = _rtc.getCurrentTimeUnique();
  _pending.logged_in_again = true;
  _pending.deadline = _ms.getMillis() + (unsigned long)(_opt.timeout_s * 1000.0);
  attempt();
}

// How long an acknowledged post waits for the room's refusal: the refusal's delay behind the ack and
// its airtime, once per hop of the route.
unsigned long ClientSession::refusalWait(const KnownNode& room) const {
  // With an airtime of 200 ms and 2 hops this is 400 + 500 + 200 * 5 = 1900 ms; for a neighbour,
  // 400 + 500 + 200 = 1100. Without a known route 2 hops are assumed.
  unsigned long a = _node.airtimeFor(REFUSAL_FRAME);
  unsigned long hops = room.hasRoute() ? (room.out_path_len & PATH_COUNT_MASK) : 2;
  return REFUSAL_AFTER_ACK_MS + 500 + a * (1 + 2 * hops);
}

// Does whatever has come due: a postponed save, the end of the pending command or its next
// attempt. The deadline is looked at before the retry, so no attempt starts once the time is up.
void ClientSession::tick() {
  unsigned long now = _ms.getMillis();
  if (_nodes_dirty && now - _nodes_saved_at >= NODES_SAVE_GAP_MS) saveNodes();
  if (!busy()) return;
  // The difference is taken unsigned and read as signed, which stays right when the millisecond
  // counter wraps between the two times.
  if (long(now - _pending.deadline) >= 0) {
    switch (_pending.op) {
    case Op::WAIT:
      finish(true);
      break;
    case Op::WAIT_ROOM: {
      // Copied because fail() wipes _pending. lookForRoomLater() runs after it, once the command
      // is over, and keeps the name for onAdvert().
      std::string what = _pending.text;
      fail("no advert heard from '" + what +
           "'; still listening for it (what needs the room is refused until "
           "it is heard)");
      lookForRoomLater(what);
      break;
    }
    case Op::POST:
      // For an acknowledged post this is not a time-out: onAck() moved the deadline to the end of
      // the wait for a refusal, and none came, so the post succeeded.
      if (_pending.acked) {
        reportPosted();
        break;
      }
      fail(noAnswer());
      break;
    default:
      fail(noAnswer());
    }
    // finish() may already have started the next command, which must not be measured against the
    // old `now`.
    return;
  }
  if (_pending.next_try && long(now - _pending.next_try) >= 0) {
    // With 3 attempts, next_try falls due three times: twice it sends again, and the third time it
    // finds the attempts used up.
    if (_pending.attempts < attemptsFor(_pending.op)) {
      attempt();
      return;
    }
    // Zero turns the retry timer off. The command then goes on listening until its deadline,
    // unless a new login takes its place.
    _pending.next_try = 0; // the last attempt's answer is overdue
    if (mayLogInAgain()) logInAgain();
  }
}

// How long the caller may sleep before tick() has something to do: 0 when something is overdue, a
// minute at most. It has to name every time that tick() looks at; one missing here would be served
// late.
unsigned long ClientSession::millisUntilDue() const {
  unsigned long now = _ms.getMillis();
  long until = 60000;
  if (busy()) {
    until = long(_pending.deadline - now);
    if (_pending.next_try) until = std::min(until, long(_pending.next_try - now));
  }
  if (_nodes_dirty) until = std::min(until, long(_nodes_saved_at + NODES_SAVE_GAP_MS - now));
  return until > 0 ? static_cast<unsigned long>(until) : 0;
}

// ---- what the node heard ----------------------------------------------------------------------------

void ClientSession::onAdvert(KnownNode& node, bool first_time, const Arrival& how) {
  // Reported for each advert, also from nodes long known, while the table is saved only for a new
  // one.
  Event e("advert", std::string("heard ") + typeName(node.type) + " " + roomLabel(node) +
                        (how.flood ? ", " + std::to_string(how.hops) + " hops" : ", neighbour"));
  e.add("key", node.fullKey())
      .add("name", std::string(node.name))
      .add("type", typeName(node.type))
      .add("advert_time", (long long)node.advert_timestamp)
      .add("route", routeJson(how))
      .add("hops", (long long)how.hops)
      .add("snr", jsonNumber(how.snr));
  // Positions are kept in millionths of a degree: 52520000 is 52.52.
  if (node.has_position) e.add("lat", jsonNumber(node.lat / 1e6)).add("lon", jsonNumber(node.lon / 1e6));
  _out.emit(e);
  if (first_time) saveNodesSoon();

  // The room asked for, by a "room" command still waiting or one that gave up waiting.
  bool waiting = _pending.op == Op::WAIT_ROOM;
  if (!waiting && _sought.empty()) return;
  // A copy, since chooseRoom() and roomFailed() clear _sought and finish() replaces _pending.
  std::string what = waiting ? _pending.text : _sought;
  KnownNode* room = nullptr;
  bool pinned_now = false;
  std::string why;
  std::vector<std::string> keys;
  // The name is resolved afresh against the whole table rather than compared with this node, so
  // pins and names borne by several nodes are treated just as in cmdRoom().
  switch (resolveRoom(what, room, pinned_now, why, keys)) {
  case Resolved::FOUND:
    chooseRoom(*room, pinned_now);
    // The room is set before the command ends, so it is in place for whatever runs next.
    if (waiting) finish(true);
    break;
  case Resolved::REFUSED:
    refuse("room", why, keys);
    // This also clears _sought: a refused name is not looked for any longer.
    roomFailed("room " + what + " was refused");
    if (waiting) finish(false);
    break;
  case Resolved::UNKNOWN:
    break;
  }
}

// Tells request answers from login answers by their first four bytes. If they hold the tag of a
// recent request, the data is reported when the tag belongs to the pending command and dropped
// otherwise; it is not tried as a login answer. Less than four bytes cannot hold a tag.
void ClientSession::onResponse(KnownNode& node, const uint8_t* data, size_t len, const Arrival&) {
  if (len < 4) return;
  uint32_t tag = mesh::Utils::readLE32(data);
  if (isRequestTag(tag)) {
    if (_pending.op == Op::REQUEST && _pending.room == &node) {
      for (uint32_t t : _pending.tags)
        if (t == tag) {
          reportResponse(node, data, len);
          return;
        }
    }
    return; // a late answer to an earlier request
  }
  LoginResponse r;
  if (_pending.op == Op::LOGIN && _pending.room == &node && parseLoginResponse(data, len, r)) {
    reportLogin(node, r);
  }
}

void ClientSession::reportLogin(KnownNode& room, const LoginResponse& r) {
  // Must be set before finish(), which may run the line that waited for this login: needsLogin()
  // would otherwise log in over and over.
  room.logged_in = true;
  room.permissions = r.permissions;
  // The password that worked is kept together with the key of its room, for logInAgain(). It has
  // to be taken before finish() wipes _pending.
  _password = _pending.text;
  _password_room = room.fullKey();
  Event e = started("login", "logged in to " + roomLabel(room) + " as " + roleName(r.permissions));
  e.add("ok", true)
      .add("role", roleName(r.permissions))
      .add("admin", r.admin)
      .add("permissions", (long long)r.permissions)
      .add("server_time", (long long)r.server_time);
  _out.emit(e);
  finish(true);
}

// The first named node in the table whose key begins with the prefix gives the name; without one
// the result is empty and the caller shows the prefix.
std::string ClientSession::nameOfPrefix(const uint8_t* prefix, size_t len) {
  for (int i = 0; i < _node.nodes().count(); i++) {
    KnownNode& n = _node.nodes().at(i);
    if (n.name[0] && memcmp(n.id.pub_key, prefix, len) == 0) return n.name;
  }
  return "";
}

void ClientSession::reportReceipts(KnownNode& room, const uint8_t* data, size_t len) {
  Receipts r;
  if (!readReceipts(data, len, r)) {
    fail("receipts answer malformed");
    return;
  }
  std::vector<Json> clients, posts;
  std::vector<std::string> shown; // each client as people read it: its name, else its key prefix
  for (int i = 0; i < r.n_clients; i++) {
    std::string key = toHex(r.clients[i].key_prefix, RECEIPT_KEY_PREFIX);
    std::string name = nameOfPrefix(r.clients[i].key_prefix, RECEIPT_KEY_PREFIX);
    shown.push_back(name.empty() ? key : printable(name));
    clients.push_back(Json::object(
        {{"key_prefix", jsonString(key)}, {"name", jsonString(name)}, {"held", Json(r.clients[i].held)}}));
  }
  std::string human = "receipts from " + roomLabel(room) + ": ";
  human += r.n_posts == 0 ? "none of my posts is stored there" : std::to_string(r.n_posts) + " of my posts";
  for (int p = 0; p < r.n_posts; p++) {
    const Receipts::Post& post = r.posts[p];
    std::vector<Json> to, not_yet;
    std::string got, missing;
    for (int i = 0; i < r.n_clients; i++) {
      // Bit i of `have` stands for client i: with three clients, 5 (binary 101) means that clients
      // 0 and 2 have the post and client 1 does not. The lists "to" and "not_yet" hold these same
      // numbers, which index the "clients" list of the event.
      bool has = (post.have >> i & 1) != 0;
      (has ? to : not_yet).push_back(Json(i));
      std::string& list = has ? got : missing;
      list += (list.empty() ? "" : ", ") + shown[size_t(i)] + (!has && r.clients[i].held ? " (held)" : "");
    }
    // The snippet is built with its length, since the bytes are not taken to end in a zero.
    std::string snippet(reinterpret_cast<const char*>(post.snippet), post.snippet_len);
    human += "\n  " + clockText(post.timestamp) + " \"" + printable(snippet) + "\": delivered to " +
             std::to_string(to.size()) + " of " + std::to_string(r.n_clients) +
             (got.empty() ? "" : ": " + got) + (missing.empty() ? "" : "; not yet: " + missing);
    posts.push_back(Json::object({{"post_time", Json(post.timestamp)},
                                  {"text", jsonString(snippet)},
                                  {"delivered", Json(to.size())},
                                  {"of", Json(r.n_clients)},
                                  {"to", Json(to)},
                                  {"not_yet", Json(not_yet)}}));
  }
  if (r.more) human += "\n  (older posts of mine are stored too)";
  Event e = started("receipts", human);
  e.add("clients", Json(clients)).add("posts", Json(posts)).add("more", r.more);
  _out.emit(e);
  finish(true);
}

// Called for an answer whose tag matched. Each path ends the command exactly once; a second
// finish() could end a command that the first one had started.
void ClientSession::reportResponse(KnownNode& room, const uint8_t* data, size_t len) {
  std::string label = roomLabel(room);
  if (_pending.request_code == REQUEST_RECEIPTS) {
    reportReceipts(room, data, len);
    return;
  }
  switch (_pending.request_code) {
  case REQUEST_STATS: {
    ServerStats s;
    if (!parseStatsResponse(data, len, s)) {
      fail("stats answer too short");
      return;
    }
    char human[400];
    // snprintf cuts the line at the buffer's size, so a long room name costs the end of the text;
    // the fields of the event are not affected. The signal-to-noise ratio comes in quarters of a
    // dB: -13 is -3.25.
    snprintf(human, sizeof(human),
             "stats of %s: up %u s, %u posted, %u pushes, %u received, %u sent (%u flood, %u direct), "
             "air %u s, noise floor %d dBm, last rssi %d dBm, last snr %.2f dB, queue %u, battery %u mV",
             label.c_str(), s.total_up_time_secs, s.n_posted, s.n_post_push, s.n_packets_recv,
             s.n_packets_sent, s.n_sent_flood, s.n_sent_direct, s.total_air_time_secs, s.noise_floor,
             s.last_rssi, s.last_snr_x4 / 4.0, s.curr_tx_queue_len, s.batt_milli_volts);
    Event e = started("stats", human);
    e.add("batt_milli_volts", (long long)s.batt_milli_volts)
        .add("curr_tx_queue_len", (long long)s.curr_tx_queue_len)
        .add("noise_floor", (long long)s.noise_floor)
        .add("last_rssi", (long long)s.last_rssi)
        .add("n_packets_recv", (long long)s.n_packets_recv)
        .add("n_packets_sent", (long long)s.n_packets_sent)
        .add("total_air_time_secs", (long long)s.total_air_time_secs)
        .add("total_up_time_secs", (long long)s.total_up_time_secs)
        .add("n_sent_flood", (long long)s.n_sent_flood)
        .add("n_sent_direct", (long long)s.n_sent_direct)
        .add("n_recv_flood", (long long)s.n_recv_flood)
        .add("n_recv_direct", (long long)s.n_recv_direct)
        .add("err_events", (long long)s.err_events)
        .add("last_snr", jsonNumber(s.last_snr_x4 / 4.0))
        .add("n_direct_dups", (long long)s.n_direct_dups)
        .add("n_flood_dups", (long long)s.n_flood_dups)
        .add("n_posted", (long long)s.n_posted)
        .add("n_post_push", (long long)s.n_post_push);
    _out.emit(e);
    break;
  }
  case REQUEST_TELEMETRY: {
    std::vector<TelemetryRecord> records;
    // When not everything could be read, the records that were are still reported, with "complete"
    // false.
    bool whole = parseTelemetry(data, len, records);
    std::string human = "telemetry of " + label + ":";
    std::vector<Json> list;
    for (const TelemetryRecord& r : records) {
      std::vector<Json> values;
      human += std::string(" ") + r.name + " (channel " + std::to_string(r.channel) + ")";
      for (double v : r.values) {
        values.push_back(jsonNumber(v));
        char buf[32];
        snprintf(buf, sizeof(buf), " %g", v);
        human += buf;
      }
      list.push_back(Json::object({{"channel", Json(r.channel)},
                                   {"type", Json(r.type)},
                                   {"name", jsonString(r.name)},
                                   {"values", Json(values)}}));
    }
    if (records.empty()) human += " nothing";
    if (!whole) human += " (and records of unknown types)";
    Event e = started("telemetry", human);
    e.add("records", Json(list)).add("complete", whole);
    _out.emit(e);
    break;
  }
  case REQUEST_ADMIN_LIST: {
    std::vector<AdminEntry> admins;
    parseAdminList(data, len, admins);
    std::string human = "admins of " + label + ":";
    std::vector<Json> list;
    for (const AdminEntry& a : admins) {
      std::string key = toHex(a.key_prefix, sizeof(a.key_prefix));
      human += " " + key;
      list.push_back(Json::object({{"key_prefix", jsonString(key)}, {"permissions", Json(a.permissions)}}));
    }
    if (admins.empty()) human += " none";
    Event e = started("admins", human);
    e.add("admins", Json(list));
    _out.emit(e);
    break;
  }
  }
  finish(true);
}

void ClientSession::onText(KnownNode& node, const TextMessage& msg, const Arrival& how) {
  // The comparison leaves out the terminating zero of the prefix, so any text that begins with it
  // counts. The text must come from the room of the pending post; the same words at another time
  // are shown as an ordinary message.
  if (msg.kind == TEXT_KIND_PLAIN && _pending.op == Op::POST && _pending.room == &node &&
      msg.text.compare(0, sizeof(REFUSAL_PREFIX) - 1, REFUSAL_PREFIX) == 0) {
    // The room took the post (its ack stops the retries) but did not keep it: one report, the refusal.
    std::string message = "refused by " + roomLabel(node) + ": " + printable(msg.text);
    Event e("error", "error: post: " + message);
    e.add("command", "post")
        .add("message", message)
        .add("refused", true)
        .add("reason", msg.text)
        .add("sent_at", jsonNumber(_pending.started))
        .add("text", _pending.text);
    _out.emit(e);
    // Not through fail(): the event above has fields of its own, and fail() would report a second
    // error.
    finish(false);
    return;
  }
  // A reply carries no tag that is checked, so the first command text from this room while a
  // command is pending is taken as its answer.
  if (msg.kind == TEXT_KIND_COMMAND && _pending.op == Op::COMMAND && _pending.room == &node) {
    // A reply of several lines (clients, help) is shown as lines, indented under the first.
    Event e = started("reply", roomLabel(node) + ": " + printableLines(msg.text, "  "));
    e.add("command", _pending.text).add("text", msg.text);
    _out.emit(e);
    finish(true);
    return;
  }
  // Everything else is shown as a message, including a reply that comes after its command was
  // given up. _pending is not touched.
  Event e("text", roomLabel(node) + " says: " + printable(msg.text));
  e.add("from", node.fullKey())
      .add("name", std::string(node.name))
      .add("kind", (long long)msg.kind)
      .add("timestamp", (long long)msg.timestamp)
      .add("text", msg.text)
      .add("route", routeJson(how));
  _out.emit(e);
}

// Pushed posts may come at any time, also while a command waits, and do not change _pending.
void ClientSession::onPush(KnownNode& node, const TextMessage& post, bool repeat, const Arrival& how) {
  // Kept before it is shown: once a script sees the post, a restart no longer asks for it.
  if (!repeat) saveSyncPoints();
  std::string author = toHex(post.author_prefix, 4);
  // A post whose author prefix is that of the room's own key was written by the room itself and is
  // shown under "room". For others the author is the name of a known node with that prefix, else
  // the prefix in hex.
  bool system = memcmp(post.author_prefix, node.id.pub_key, 4) == 0;
  std::string who = system ? "room" : author;
  for (int i = 0; !system && i < _node.nodes().count(); i++) {
    KnownNode& n = _node.nodes().at(i);
    if (n.name[0] && memcmp(n.id.pub_key, post.author_prefix, 4) == 0) who = n.name;
  }
  Event e("push", "[" + printable(node.name[0] ? node.name : node.shortKey()) + "] " + printable(who) + " " +
                      clockText(post.timestamp) + ": " + printable(post.text) + (repeat ? " (again)" : ""));
  e.add("room", node.fullKey())
      .add("name", std::string(node.name))
      .add("author", author)
      .add("system", system)
      .add("post_time", (long long)post.timestamp)
      .add("text", post.text)
      .add("repeat", repeat)
      .add("route", routeJson(how))
      .add("hops", (long long)how.hops);
  _out.emit(e);
}

// Ends a sync, but for a post only starts the wait for a refusal. The code may be that of any
// attempt made so far. An ack for anything else is ignored.
void ClientSession::onAck(uint32_t code, const uint8_t* extra, size_t extra_len) {
  if (_pending.op != Op::POST && _pending.op != Op::SYNC) return;
  bool ours = false;
  for (uint32_t t : _pending.tags) ours = ours || t == code;
  if (!ours) return; // someone else's
  KnownNode& room = *_pending.room;
  if (_pending.op == Op::POST) {
    // A room that does not keep the post says so right after its ack: reported once it had the time.
    if (_pending.acked) return;
    _pending.acked = true;
    _pending.acked_ms = _ms.getMillis();
    // No more attempts, and no new login either, since tick() gets to both through next_try.
    _pending.next_try = 0;
    // From here on the deadline is the end of the refusal wait, counted from the ack, and tick()
    // reports the post when it passes.
    _pending.deadline = _pending.acked_ms + refusalWait(room);
    return;
  } else {
    // The first extra byte is the number of unseen posts; an ack without it is reported as -1.
    long long unseen = extra_len >= 1 ? extra[0] : -1;
    Event e = started("sync", roomLabel(room) + ": " + std::to_string(unseen) + " unseen posts");
    e.add("unseen", unseen).add("since", (long long)_pending.since);
    _out.emit(e);
  }
  finish(true);
}

// Called by tick() once the time for a refusal has passed. The time of the ack is handed to
// started(), so the reported duration leaves out that last wait: an ack 2340 ms after the start
// reads "acked after 2.3 s".
void ClientSession::reportPosted() {
  KnownNode& room = *_pending.room;
  Event e = started("posted",
                    "posted to " + roomLabel(room) + ": " + printable(_pending.text) + " (acked after " +
                        seconds((_pending.acked_ms - _pending.started_ms) / 1000.0) + ")",
                    _pending.acked_ms);
  e.add("ok", true).add("text", _pending.text).add("timestamp", (long long)_pending.timestamp);
  _out.emit(e);
  finish(true);
}

} // namespace roomclient
