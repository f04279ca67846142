// room-console: the operator's console for a room server that serves its console on TCP
// (VARNHOLT_SERIAL_LISTEN=HOST:PORT). Each typed line goes to the node as a framed request; its
// reply is printed on a line of its own, and other output of the node (the access list, the packet
// log) as it comes. On a terminal, lines are edited and kept in a history by GNU readline; from a
// pipe, lines are read one by one and each waits for its reply.

#include "FrameReader.h"

#include <BuildInfo.h>
#include <NetAddress.h>
#include <OptionWalk.h>

#include <readline/history.h>
#include <readline/readline.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

using namespace roomconsole;

namespace {

constexpr int EXIT_OK = 0;
constexpr int EXIT_FAILED = 1; // a reply did not come, or the node went away
constexpr int EXIT_USAGE = 64;
constexpr int EXIT_UNAVAILABLE = 69; // nothing to connect to
constexpr int REPLY_WAIT_MS = 10000;
constexpr int HISTORY_LINES = 1000;
const char PROMPT[] = "room> ";

const char USAGE[] =
    "usage: room-console [--history FILE] HOST:PORT\n"
    "The operator's console of a room server started with VARNHOLT_SERIAL_LISTEN=HOST:PORT: type\n"
    "the node's commands (help lists them), each reply comes on its own line. Lines are edited as\n"
    "in a shell, with a history kept across runs (up and down arrows, Ctrl-R to search). quit or\n"
    "Ctrl-D leaves. HOST is a name or a dotted IPv4 address.\n"
    "\n"
    "  --history FILE  where the history is kept (default ~/.room-console_history)\n"
    "  -h, --help      this text\n"
    "  --version       the version\n"
    "\n"
    "Exit status: 0 (also when reboot or poweroff ended the node), 1 a reply did not come or the\n"
    "node closed the console, 64 bad option or address, 69 nothing answers at HOST:PORT.\n";

bool parseAddress(const std::string& text, sockaddr_in& out) {
  size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 >= text.size() || text.size() - colon > 6)
    return false;
  unsigned long port = 0;
  for (size_t i = colon + 1; i < text.size(); i++) {
    if (text[i] < '0' || text[i] > '9') return false;
    port = port * 10 + unsigned(text[i] - '0');
  }
  if (port == 0 || port > 65535) return false;
  out = sockaddr_in{};
  out.sin_family = AF_INET;
  out.sin_port = htons(uint16_t(port));
  return resolveIPv4(text.substr(0, colon).c_str(), out.sin_addr);
}

// The connection to the node and what came over it.
class Session {
 public:
  explicit Session(int fd, bool interactive)
      : _fd(fd), _interactive(interactive),
        _reader([this](uint8_t id, const std::string& body) { onReply(id, body); },
                [this](const std::string& line) { showLine(line); }) {}

  // Sends one command and waits for its reply; false when the node went away.
  bool run(const std::string& command) {
    _id = uint8_t(_id + 1);
    _waiting = true;
    std::string frame = requestFrame(_id, command);
    if (!sendAll(frame)) return false;
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(REPLY_WAIT_MS);
    while (_waiting) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        std::fprintf(stderr, "room-console: no reply to '%s' within %d s\n", command.c_str(),
                     REPLY_WAIT_MS / 1000);
        _waiting = false;
        _missed = true;
        return true;
      }
      if (!receive(int(left.count()))) return false;
    }
    return true;
  }

  // Takes what the node sent within timeout_ms; false when the connection ended.
  bool receive(int timeout_ms) {
    pollfd p = {_fd, POLLIN, 0};
    int n = poll(&p, 1, timeout_ms);
    if (n < 0) return errno == EINTR;
    if (n == 0) return true;
    uint8_t buf[4096];
    ssize_t got = recv(_fd, buf, sizeof(buf), 0);
    if (got < 0) return errno == EINTR || errno == EAGAIN;
    if (got == 0) {
      _reader.flushText();
      return false;
    }
    _reader.feed(buf, size_t(got));
    return true;
  }

  int fd() const { return _fd; }
  bool missed() const { return _missed; }

 private:
  bool sendAll(const std::string& data) {
    size_t off = 0;
    while (off < data.size()) {
      ssize_t n = send(_fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      off += size_t(n);
    }
    return true;
  }

  void onReply(uint8_t id, const std::string& body) {
    if (!_waiting || id != _id) return; // a reply to a request given up on
    _waiting = false;
    if (!body.empty()) print(body); // a command with nothing to say
  }

  // Text the node printed outside replies; shown above the line being typed.
  void showLine(const std::string& line) { print(line); }

  void print(const std::string& text) {
    bool at_prompt = _interactive && !_waiting && RL_ISSTATE(RL_STATE_CALLBACK);
    char* saved = nullptr;
    int point = 0;
    if (at_prompt) {
      saved = rl_copy_text(0, rl_end);
      point = rl_point;
      rl_save_prompt();
      rl_replace_line("", 0);
      rl_redisplay();
    }
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
    if (at_prompt) {
      rl_restore_prompt();
      rl_replace_line(saved, 0);
      rl_point = point;
      rl_redisplay();
      std::free(saved);
    }
  }

  int _fd;
  bool _interactive;
  FrameReader _reader;
  uint8_t _id = 0;
  bool _waiting = false;
  bool _missed = false;
};

std::string trim(const std::string& s) {
  size_t a = s.find_first_not_of(" \t\r\n");
  if (a == std::string::npos) return "";
  size_t b = s.find_last_not_of(" \t\r\n");
  return s.substr(a, b - a + 1);
}

bool isQuit(const std::string& line) {
  return line == "quit" || line == "exit";
}

// A command that ends the node's process (commands match by prefix): the console closing after it is
// what was asked for.
bool endsTheNode(const std::string& line) {
  for (const char* c : {"reboot", "clkreboot", "poweroff", "shutdown"})
    if (line.compare(0, std::strlen(c), c) == 0) return true;
  return false;
}

void sayTheNodeEnded(const std::string& command) {
  std::fprintf(stderr, "room-console: the node has ended, as '%s' asked (start it again to go on)\n",
               command.c_str());
}

// From a pipe: each line waits for its reply.
int runPiped(Session& session) {
  std::string line;
  while (std::getline(std::cin, line)) {
    line = trim(line);
    if (line.empty()) continue;
    if (isQuit(line)) break;
    if (!session.run(line)) {
      if (!endsTheNode(line)) {
        std::fprintf(stderr, "room-console: the node closed the console\n");
        return EXIT_FAILED;
      }
      sayTheNodeEnded(line);
      int left = 0;
      while (std::getline(std::cin, line))
        if (!trim(line).empty() && !isQuit(trim(line))) left++;
      if (left == 0) break;
      std::fprintf(stderr, "room-console: %d line%s after it not sent\n", left, left == 1 ? "" : "s");
      return EXIT_FAILED;
    }
  }
  return session.missed() ? EXIT_FAILED : EXIT_OK;
}

// The line readline hands over, for the loop below.
std::string* g_line = nullptr;
bool g_eof = false;
bool g_have_line = false;

void onLine(char* text) {
  if (text == nullptr) {
    g_eof = true;
  } else {
    *g_line = text;
    g_have_line = true;
    std::free(text);
    // No new prompt until the reply is there: it would stand where the reply is printed.
    rl_callback_handler_remove();
  }
}

// On a terminal: readline edits the line while the node's output keeps coming.
int runInteractive(Session& session, const std::string& history) {
  using_history();
  stifle_history(HISTORY_LINES);
  read_history(history.c_str());
  std::string line;
  g_line = &line;
  std::printf("room-console %s: connected (help lists the commands, quit or Ctrl-D leaves)\n",
              VARNHOLT_FIRMWARE_VERSION);
  rl_callback_handler_install(PROMPT, onLine);
  int status = EXIT_OK;
  std::string ended; // the command that ended the node
  while (!g_eof) {
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {session.fd(), POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
      if (!session.receive(0)) {
        status = EXIT_FAILED;
        break;
      }
    }
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) rl_callback_read_char();
    if (!g_have_line) continue;
    g_have_line = false;
    std::string command = trim(line);
    if (command.empty()) {
      rl_callback_handler_install(PROMPT, onLine);
      continue;
    }
    HIST_ENTRY* last = history_length > 0 ? history_get(history_base + history_length - 1) : nullptr;
    if (last == nullptr || command != last->line) add_history(command.c_str());
    if (isQuit(command)) break;
    // While the reply is awaited, typing waits in the terminal.
    bool alive = session.run(command);
    rl_callback_handler_install(PROMPT, onLine);
    if (!alive) {
      ended = endsTheNode(command) ? command : "";
      status = ended.empty() ? EXIT_FAILED : EXIT_OK;
      break;
    }
  }
  rl_callback_handler_remove();
  if (status == EXIT_FAILED) {
    std::fprintf(stderr, "\nroom-console: the node closed the console\n");
  } else {
    std::printf("\n");
    if (!ended.empty()) sayTheNodeEnded(ended);
  }
  write_history(history.c_str());
  return status;
}

// The command line: the node's address and the history file. -1 when the console is to run, else
// the exit status (help or the version printed, or a usage error said).
int readCommandLine(int argc, char** argv, std::string& address, std::string& history) {
  enum { HELP = 'h', VERSION = 256, HISTORY };
  static const option LONG_OPTIONS[] = {
      {"help", no_argument, nullptr, HELP},
      {"version", no_argument, nullptr, VERSION},
      {"history", required_argument, nullptr, HISTORY},
      {nullptr, 0, nullptr, 0},
  };
  tooloptions::OptionWalk walk(argc, argv, LONG_OPTIONS, "h", false);
  tooloptions::OptionStep step;
  while (walk.next(step)) {
    // Anything else that begins with '-' ("-", "--" too) is an unknown option.
    bool option_like = step.kind != tooloptions::OptionStep::ARGUMENT || step.text[0] == '-';
    if (step.kind == tooloptions::OptionStep::OPTION) {
      if (step.id == HELP) {
        std::fputs(USAGE, stdout);
        return EXIT_OK;
      }
      if (step.id == VERSION) {
        std::printf("room-console %s\n", VARNHOLT_FIRMWARE_VERSION);
        return EXIT_OK;
      }
      history = step.value;
    } else if (option_like) {
      std::fprintf(stderr, "room-console: %s %s (see room-console --help)\n",
                   step.kind == tooloptions::OptionStep::MISSING_VALUE ? "a value is missing for"
                                                                       : "unknown option",
                   step.text.c_str());
      return EXIT_USAGE;
    } else if (address.empty()) {
      address = step.text;
    } else {
      std::fprintf(stderr, "room-console: one HOST:PORT only, '%s' is another (see room-console --help)\n",
                   step.text.c_str());
      return EXIT_USAGE;
    }
  }
  return -1;
}

} // namespace

int main(int argc, char** argv) {
  std::string address, history;
  const char* home = std::getenv("HOME");
  history = std::string(home && *home ? home : ".") + "/.room-console_history";
  int done = readCommandLine(argc, argv, address, history);
  if (done >= 0) return done;
  sockaddr_in addr;
  if (address.empty()) {
    std::fprintf(stderr, "room-console: give the node's HOST:PORT (see room-console --help)\n");
    return EXIT_USAGE;
  }
  if (!parseAddress(address, addr)) {
    std::fprintf(stderr, "room-console: bad address '%s' (want HOST:PORT, PORT 1-65535)\n", address.c_str());
    return EXIT_USAGE;
  }
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    std::fprintf(stderr,
                 "room-console: cannot connect to %s: %s (is the node running with "
                 "VARNHOLT_SERIAL_LISTEN=%s?)\n",
                 address.c_str(), std::strerror(errno), address.c_str());
    return EXIT_UNAVAILABLE;
  }
  int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
  std::signal(SIGPIPE, SIG_IGN);

  bool interactive = isatty(STDIN_FILENO) && isatty(STDOUT_FILENO);
  Session session(fd, interactive);
  int status = interactive ? runInteractive(session, history) : runPiped(session);
  close(fd);
  return status;
}
