// room-client: a client of room servers on the simulated ether, for people and for scripts.

#include "client/ClientOptions.h"
#include "client/ClientSession.h"
#include "client/EtherRadio.h"
#include "client/HostClocks.h"
#include "client/IdentityFile.h"
#include "client/RoomClientNode.h"
#include "client/WebFront.h"

#include <BuildInfo.h>
#include <DirectoryLock.h>
#include <Utils.h>

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <poll.h>
#include <unistd.h>

using namespace roomclient;

namespace {

volatile std::sig_atomic_t g_stop = 0;
volatile std::sig_atomic_t g_interrupt = 0;

void onSignal(int) {
  g_stop = 1;
}

// Ctrl-C gives up the command that waits; with nothing waiting it leaves.
void onInterrupt(int) {
  g_interrupt = 1;
}

const char* getEnv(const char* name) {
  return std::getenv(name);
}

// Command lines from standard input, split at line ends.
class LineReader {
 public:
  explicit LineReader(int fd) : _fd(fd) {}
  bool eof() const { return _eof; }
  int fd() const { return _eof ? -1 : _fd; }
  // Bytes taken so far, the end of the input counting as one (simulated time waits for them).
  uint64_t taken() const { return _taken + (_eof ? 1 : 0); }
  // Reads what is there (the descriptor was reported readable) and queues complete lines.
  void readInto(std::deque<std::string>& lines) {
    char buf[4096];
    ssize_t n = read(_fd, buf, sizeof(buf));
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
    if (n > 0) _taken += uint64_t(n);
    if (n <= 0) {
      _eof = true;
      if (!_partial.empty()) lines.push_back(_partial);
      _partial.clear();
      return;
    }
    for (ssize_t i = 0; i < n; i++) {
      if (buf[i] == '\n') {
        lines.push_back(_partial);
        _partial.clear();
      } else if (_partial.size() < 4096) {
        _partial += buf[i];
      }
    }
  }

 private:
  int _fd;
  bool _eof = false;
  uint64_t _taken = 0;
  std::string _partial;
};

constexpr unsigned long DRAIN_MS = 10000;

} // namespace

int main(int argc, char** argv) {
  ClientOptions opt;
  std::string error;
  switch (parseClientOptions(argc, argv, getEnv, opt, error)) {
  case OptionsResult::HELP:
    std::fputs(clientUsage(), stdout);
    return EXIT_OK;
  case OptionsResult::VERSION:
    std::printf("room-client %s\n", VARNHOLT_FIRMWARE_VERSION);
    return EXIT_OK;
  case OptionsResult::BAD:
    std::fprintf(stderr, "room-client: %s (see room-client --help)\n", error.c_str());
    return EXIT_USAGE;
  case OptionsResult::RUN:
    break;
  }

  SteadyMillis ms;
  SystemRTC rtc;
  OsRandom rng;
  EventSink out(stdout, opt.json);
  auto fatal = [&](const std::string& message, int status) {
    Event e("error", "room-client: " + message);
    e.add("command", "start").add("message", message);
    out.emit(e);
    return status;
  };

  if (!opt.web.empty()) {
    execWebFront(opt, ROOM_WEB_FRONT, error); // returns only when the front could not start
    return fatal(error, EXIT_FAILED);
  }

  // Addresses are checked before anything else is touched: a typing error is a usage error.
  uint32_t ether_ip;
  uint16_t ether_port;
  in_addr bind_addr;
  if (!parseEtherAddress(opt.ether, ether_ip, ether_port))
    return fatal("bad medium address '" + opt.ether +
                     "' (want HOST:PORT, HOST a name or a dotted IPv4 address, PORT 1-65535)",
                 EXIT_USAGE);
  if (inet_pton(AF_INET, opt.bind_ip.c_str(), &bind_addr) != 1)
    return fatal("bad bind address '" + opt.bind_ip + "' (want a dotted IPv4 address)", EXIT_USAGE);

  mesh::LocalIdentity identity;
  if (!makeDirectories(opt.dir, error)) return fatal(error, EXIT_FILES);
  // Two clients on one directory would answer each other's rooms and overwrite each other's files.
  DirectoryLock dir_lock;
  long holder = 0;
  switch (dir_lock.lock(opt.dir.c_str(), holder)) {
  case DirectoryLock::LOCKED:
    break;
  case DirectoryLock::HELD_ELSEWHERE: {
    char why[512];
    DirectoryLock::describeHolder(opt.dir.c_str(), holder, why, sizeof(why));
    return fatal(std::string(why) + " (another room-client; give each its own --dir)", EXIT_FAILED);
  }
  case DirectoryLock::FAILED:
    return fatal("cannot lock " + opt.dir, EXIT_FILES);
  }
  IdentityResult loaded = loadOrCreateIdentity(opt.dir + "/identity", rng, identity, error);
  if (loaded == IdentityResult::FAILED) return fatal(error, EXIT_FILES);
  if (!opt.node_id_set) opt.node_id = mesh::Utils::readLE32(identity.pub_key);

  EtherRadio radio(ms, opt.radio);
  if (!radio.open(opt.ether, opt.bind_ip, opt.node_id, error)) return fatal(error, EXIT_NO_ETHER);
  if (radio.simulated()) {
    // The medium keeps the clock: every clock and the random bytes are its from here on.
    const ether::SimWelcome& w = radio.simWelcome();
    useSimulatedTime([](const void* r) { return static_cast<const EtherRadio*>(r)->simNowUs(); }, &radio,
                     w.start_epoch_s, w.seed, opt.node_id);
    // A key made just now is made again from the medium's seed, so that the run repeats with it (unless
    // the node id was taken from it).
    if (loaded == IdentityResult::CREATED && opt.node_id_set &&
        createIdentity(opt.dir + "/identity", rng, identity, error) == IdentityResult::FAILED)
      return fatal(error, EXIT_FILES);
  }

  RoomClientNode node(radio, ms, rng, rtc, identity);
  node.setRegions(opt.regions);
  std::string nodes_file = opt.dir + "/nodes";
  node.nodes().load(nodes_file);
  std::string sync_file = opt.dir + "/sync";
  node.nodes().loadSyncPoints(sync_file);
  SessionOptions sopt;
  sopt.password = opt.password;
  sopt.timeout_s = opt.timeout_s;
  sopt.attempts = opt.attempts;
  sopt.nodes_file = nodes_file;
  sopt.name = opt.name;
  sopt.sync_file = sync_file;
  sopt.pins_file = opt.dir + "/pins";
  sopt.from_start = opt.from_start;
  ClientSession session(node, ms, rtc, out, sopt);
  node.setListener(&session);
  node.begin();

  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  sa.sa_handler = onInterrupt;
  sigaction(SIGINT, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);

  {
    std::string key = toHex(identity.pub_key, PUB_KEY_SIZE);
    Event e("ready", "room-client " + std::string(VARNHOLT_FIRMWARE_VERSION) + ": key " + key + ", node " +
                         std::to_string(opt.node_id) + " on " + opt.ether +
                         (opt.commands.empty() && isatty(0) ? " (type help)" : ""));
    e.add("key", key)
        .add("node_id", (long long)opt.node_id)
        .add("ether", opt.ether)
        .add("identity", loaded == IdentityResult::CREATED ? "created" : "loaded");
    out.emit(e);
  }

  std::deque<std::string> lines;
  bool from_stdin = opt.commands.empty();
  if (!opt.room.empty()) lines.push_back("room " + opt.room);
  for (const std::string& c : opt.commands) lines.push_back(c);
  LineReader input(0);

  bool draining = false;
  unsigned long drain_until = 0;
  while (!g_stop) {
    if (g_interrupt) {
      g_interrupt = 0;
      size_t dropped = lines.size();
      if (!session.busy() && dropped == 0) break;
      lines.clear();
      std::string why = "cancelled (Ctrl-C)";
      if (dropped > 0)
        why += ", and " + std::to_string(dropped) + (dropped == 1 ? " command" : " commands") +
               " waiting behind it dropped";
      session.cancel(why);
    }
    radio.service();
    node.loop();
    session.tick();
    while (!session.busy() && !lines.empty() && !session.quitRequested()) {
      std::string line = lines.front();
      lines.pop_front();
      session.run(line);
    }
    bool input_done = session.quitRequested() || (lines.empty() && (!from_stdin || input.eof()));
    if (input_done && !session.busy()) {
      // Let queued acknowledgements and answers go out before leaving.
      if (!draining) {
        draining = true;
        drain_until = ms.getMillis() + DRAIN_MS;
      }
      if (node.idle() || long(ms.getMillis() - drain_until) >= 0) break;
    }

    unsigned long wait = node.millisUntilDue(1000);
    wait = std::min(wait, radio.millisUntilService());
    wait = std::min(wait, session.millisUntilDue());
    if (radio.simulated()) {
      // Simulated time: tell the medium, then take whatever woke us.
      const int in_fd = from_stdin ? input.fd() : -1;
      radio.simWait(radio.simNowUs() + uint64_t(wait) * 1000, in_fd, input.taken());
      pollfd in{in_fd, POLLIN, 0};
      if (in_fd >= 0 && poll(&in, 1, 0) > 0) input.readInto(lines);
      continue;
    }
    pollfd fds[2] = {{radio.fd(), POLLIN, 0}, {from_stdin ? input.fd() : -1, POLLIN, 0}};
    int n = poll(fds, 2, int(wait));
    if (n > 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) input.readInto(lines);
  }
  session.saveState();
  radio.close();
  return session.exitStatus();
}
