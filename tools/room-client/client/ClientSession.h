#pragma once
// The client's commands: one line each, typed by a person or written by a script. A command that
// waits for the room (a login, a post, a request) stays pending, retrying as needed, until its answer
// arrives or its time runs out; meanwhile pushed posts keep arriving and are reported.

#include "EventOut.h"
#include "RoomClientNode.h"
#include "RoomPins.h"

#include <Varnholt.h>

#include <string>
#include <vector>

namespace roomclient {

struct SessionOptions {
  std::string password;             // used by "login" without one, and to log in before the first command
  double timeout_s = 30;            // for each command's answer
  int attempts = 3;                 // tries per message before giving up
  std::string nodes_file;           // where heard nodes are kept; empty: nowhere
  std::string name = "room-client"; // in our own adverts
  std::string sync_file;            // where each room's sync point is kept; empty: nowhere
  std::string pins_file;            // where the rooms chosen by name are kept with their keys; empty: nowhere
  bool from_start = false;          // logins ask for every post, not only those not yet received
};

// Exit statuses of the program, by what went wrong.
constexpr int EXIT_OK = 0;
constexpr int EXIT_FAILED = 1;      // a command got no answer or was refused
constexpr int EXIT_BAD_COMMAND = 2; // a command line was not understood
constexpr int EXIT_USAGE = 64;      // bad option
constexpr int EXIT_NO_ETHER = 69;   // the medium did not answer
constexpr int EXIT_FILES = 74;      // identity or state files unusable

class ClientSession : public ClientListener {
 public:
  ClientSession(RoomClientNode& node, mesh::MillisecondClock& ms, mesh::RTCClock& rtc, EventSink& out,
                SessionOptions options);

  // Runs one command line; a waiting command leaves busy() true.
  void run(const std::string& line);
  // Retries and time-outs of the pending command; call on every pass.
  void tick();
  bool busy() const { return _pending.op != Op::NONE; }
  bool quitRequested() const { return _quit; }
  // Milliseconds until tick() has something to do.
  unsigned long millisUntilDue() const;
  // The status the program ends with, from every command so far.
  int exitStatus() const { return _status; }
  // Writes what is not saved yet (the nodes heard); call before leaving.
  void saveState();
  // Gives up the waiting command (Ctrl-C); false when none waits.
  bool cancel(const std::string& why);

  static const char* helpText();

  // ClientListener
  void onAdvert(KnownNode& node, bool first_time, const Arrival& how) override;
  void onResponse(KnownNode& node, const uint8_t* data, size_t len, const Arrival& how) override;
  void onText(KnownNode& node, const TextMessage& msg, const Arrival& how) override;
  void onPush(KnownNode& node, const TextMessage& post, bool repeat, const Arrival& how) override;
  void onAck(uint32_t code, const uint8_t* extra, size_t extra_len) override;

 private:
  enum class Op { NONE, WAIT, WAIT_ROOM, LOGIN, POST, REQUEST, COMMAND, SYNC };
  struct Pending {
    Op op = Op::NONE;
    std::string command; // its name, for reports
    KnownNode* room = nullptr;
    unsigned long deadline = 0;
    unsigned long next_try = 0; // 0: no further attempt
    int attempts = 0;
    double started = 0; // wall-clock seconds
    unsigned long started_ms = 0;
    uint32_t timestamp = 0;     // of the message (posts keep it across attempts)
    std::vector<uint32_t> tags; // request timestamps or ack codes that answer it
    uint8_t request_code = 0;
    uint8_t max_posts = 0; // receipts: how many of my last posts
    std::string text;      // post text, command, password or the room looked for
    uint32_t since = 0;
    std::string then;             // a command line to run once a login made for it succeeded
    bool acked = false;           // a post acknowledged, waiting a moment for the room's refusal
    unsigned long acked_ms = 0;   // when its ack came
    bool logged_in_again = false; // already tried again after logging in again: not once more
  };

  void finish(bool ok);
  void fail(const std::string& message);
  void badCommand(const std::string& message);
  void begin(Op op, const std::string& command, KnownNode* room);
  void attempt();
  int attemptsFor(Op op) const;
  unsigned long attemptWait(const KnownNode& room) const;
  unsigned long refusalWait(const KnownNode& room) const;
  bool mayLogInAgain() const;
  void logInAgain();
  void resume(Pending command);
  void reportPosted();
  void lookForRoomLater(const std::string& what);
  void roomFailed(const std::string& why);
  KnownNode* currentRoom(const std::string& command);
  // What a room's name or key stands for: FOUND (room set), REFUSED (why set), or UNKNOWN yet.
  enum class Resolved { FOUND, REFUSED, UNKNOWN };
  // keys: the full keys it could stand for, when refused.
  Resolved resolveRoom(const std::string& what, KnownNode*& room, bool& pinned_now, std::string& why,
                       std::vector<std::string>& keys);
  void chooseRoom(KnownNode& room, bool pinned_now);
  void refuse(const std::string& command, const std::string& message, const std::vector<std::string>& keys);
  bool needsLogin(KnownNode& room, const std::string& line);
  void noteRequestTag(uint32_t ts);
  bool isRequestTag(uint32_t ts) const;

  void cmdRooms();
  void cmdRoom(const std::string& what);
  void cmdLogin(const std::string& args);
  void cmdPost(const std::string& line, const std::string& text);
  void cmdRequest(const std::string& line, const std::string& name, uint8_t code);
  void cmdReceipts(const std::string& line, const std::string& args);
  void cmdCommand(const std::string& line, const std::string& text);
  void cmdSync(const std::string& line, const std::string& args);
  void cmdWait(const std::string& args);
  void cmdAdvert(const std::string& args);

  void reportLogin(KnownNode& room, const LoginResponse& r);
  void reportResponse(KnownNode& room, const uint8_t* data, size_t len);
  void reportReceipts(KnownNode& room, const uint8_t* data, size_t len);
  // The name a node with this key prefix advertised, or "".
  std::string nameOfPrefix(const uint8_t* prefix, size_t len);
  // An event of the pending command's answer, with its round trip up to end_ms (0: now).
  Event started(const char* name, const std::string& human, unsigned long end_ms = 0);
  std::string roomLabel(const KnownNode& n) const;
  void saveNodes();
  void saveNodesSoon();
  void saveSyncPoints();
  std::string noAnswer() const;

  RoomClientNode& _node;
  mesh::MillisecondClock& _ms;
  mesh::RTCClock& _rtc;
  EventSink& _out;
  SessionOptions _opt;
  KnownNode* _room = nullptr;
  bool _room_chosen = false; // named with "room" (not only the one room heard): a password may go to it
  // The last "room" command failed: what depends on a room is refused, saying why, until one is chosen.
  std::string _room_failed;
  std::string _sought;        // the name of that failed "room", still looked for in every advert heard
  std::string _password;      // the password of the last login that succeeded, to log in again with
  std::string _password_room; // the key of the room it was for
  Pending _resume;            // the command a login again was made for, tried again once it succeeds
  RoomPins _pins;
  bool _nodes_dirty = false; // heard nodes not saved yet
  unsigned long _nodes_saved_at;
  Pending _pending;
  uint32_t _recent_tags[16] = {};
  int _next_tag = 0;
  bool _quit = false;
  int _status = EXIT_OK;
};

} // namespace roomclient
