#include <helpers/portduino/PosixSerial.h>

#include <NodeEnvironment.h>
#include <PortduinoLog.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

namespace {

constexpr size_t CHUNK = 256;

// "a.b.c.d:port", split at the last colon; the port is a decimal number from 0 to 65535.
bool parseListen(const char* text, sockaddr_in* addr) {
  const char* colon = strrchr(text, ':');
  if (!colon) return false;
  char host[INET_ADDRSTRLEN];
  const size_t host_len = static_cast<size_t>(colon - text);
  if (host_len >= sizeof(host)) return false;
  memcpy(host, text, host_len);
  host[host_len] = 0;

  const char* digits = colon + 1;
  if (!*digits || strlen(digits) > 5) return false;
  unsigned long port = 0;
  for (const char* p = digits; *p; p++) {
    if (*p < '0' || *p > '9') return false;
    port = port * 10 + static_cast<unsigned long>(*p - '0');
  }
  if (port > 65535) return false;

  memset(addr, 0, sizeof(*addr));
  addr->sin_family = AF_INET;
  addr->sin_port = htons(static_cast<uint16_t>(port));
  return inet_pton(AF_INET, host, &addr->sin_addr) == 1;
}

// The background thread's watch for pauses: after each burst of bytes, a pause is due once pause_ms
// pass without another. A thread held up (stopped, not scheduled) notes none while bytes wait for it:
// whatever came meanwhile is there to read when it looks again.
class PauseWatch {
 public:
  using Clock = std::chrono::steady_clock;
  explicit PauseWatch(unsigned long pause_ms) : _pause(pause_ms) {}

  void heard() {
    if (_pause.count() == 0) return;
    _due = true;
    _at = Clock::now() + _pause;
  }
  bool due() const { return _due; }
  // How long a wait for bytes may last, for poll: -1 without a pause due, else the time left (0 once
  // it has come).
  int waitMs() const {
    if (!_due) return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(_at - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(left);
  }
  // After a wait that brought no byte: true, once, when the pause has come.
  bool passed() {
    if (!_due || Clock::now() < _at) return false;
    _due = false;
    return true;
  }

 private:
  std::chrono::milliseconds _pause;
  bool _due = false;
  Clock::time_point _at;
};

void makeRaw(int fd) {
  termios t;
  if (!isatty(fd) || tcgetattr(fd, &t) != 0) return;
  t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
  t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  tcsetattr(fd, TCSANOW, &t);
}

} // namespace

void PosixSerial::begin(unsigned long /*baud*/, uint16_t /*config*/) {
  if (_started) return;
  _started = true;
  const char* listen = node_env::raw(node_env::SERIAL_LISTEN);
  if (listen && listen[0]) {
    startTcp(listen);
  } else {
    startStdio();
  }
}

void PosixSerial::startTcp(const char* listen) {
  sockaddr_in addr;
  if (strlen(listen) >= sizeof(_listen) || !parseListen(listen, &addr)) {
    portduinoError("serial: %s=%s is not addr:port", node_env::SERIAL_LISTEN.name, listen);
    exit(1);
  }
  strcpy(_listen, listen);
  // No password guards the console: whoever reaches the port administers the node. Only this host
  // may, unless the operator says the address is meant.
  const char* remote = node_env::value(node_env::SERIAL_REMOTE);
  if (strcmp(remote, "0") != 0 && strcmp(remote, "1") != 0) {
    portduinoError("serial: %s=%s is not 0 or 1", node_env::SERIAL_REMOTE.name, remote);
    exit(1);
  }
  if ((ntohl(addr.sin_addr.s_addr) >> 24) != 127 && strcmp(remote, "1") != 0) {
    portduinoError("serial: %s=%s is not a loopback address, and whoever reaches the console administers "
                   "the node; set %s=1 to serve it there",
                   node_env::SERIAL_LISTEN.name, listen, node_env::SERIAL_REMOTE.name);
    exit(1);
  }

  _listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  if (_listener < 0 || setsockopt(_listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0 ||
      bind(_listener, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::listen(_listener, 1) != 0) {
    portduinoError("serial: cannot listen on %s: %s", _listen, strerror(errno));
    exit(1);
  }
  if (pipe2(_kick, O_CLOEXEC | O_NONBLOCK) != 0) {
    portduinoError("serial: cannot make a pipe: %s", strerror(errno));
    exit(1);
  }
  portduinoInfo("serial: listening on %s", _listen);
  std::thread([this] { listenerLoop(); }).detach();
}

void PosixSerial::startStdio() {
  makeRaw(_in);
  std::thread([this] { readerLoop(); }).detach();
}

void PosixSerial::readerLoop() {
  uint8_t buf[CHUNK];
  PauseWatch pause(_pause_ms);
  for (;;) {
    const int wait = pause.waitMs();
    if (wait >= 0) {
      pollfd p = {_in, POLLIN, 0};
      const int r = poll(&p, 1, wait);
      if (r < 0 && errno != EINTR) return;
      if (r <= 0) {
        if (pause.passed()) receivedPause();
        continue;
      }
    }
    const ssize_t n = ::read(_in, buf, sizeof(buf));
    if (n > 0) {
      received(buf, static_cast<size_t>(n));
      pause.heard();
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      // End of input or a read error: the console hears nothing more, so what came last is followed
      // by a pause that never ends.
      if (pause.due()) receivedPause();
      return;
    }
  }
}

void PosixSerial::listenerLoop() {
  for (;;) {
    const int fd = accept4(_listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      portduinoError("serial: accept on %s: %s", _listen, strerror(errno));
      return;
    }
    serveClient(fd);
  }
}

void PosixSerial::serveClient(int fd) {
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
  {
    std::lock_guard<std::mutex> lock(_rx_mu);
    clearLocked(); // unread input of an earlier client is not this client's
    _rx_client++;
  }
  {
    std::lock_guard<std::mutex> lock(_tx_mu);
    _stalled = false;
    _owed_len = 0;
  }
  _client = fd;

  serveLoop(fd);

  std::lock_guard<std::mutex> lock(_tx_mu);
  _client = -1;
  _owed_len = 0;
  close(fd);
}

void PosixSerial::serveLoop(int fd) {
  using Clock = std::chrono::steady_clock;
  uint8_t buf[CHUNK];
  PauseWatch pause(_pause_ms);
  auto last_heard = Clock::now();
  bool newcomer = false; // a newer client waits in the listener's backlog
  for (;;) {
    // The listener is watched until a newcomer shows; from then on the wait also ends when this
    // client has been silent long enough to give the console up.
    pollfd p[3] = {{fd, POLLIN, 0}, {_kick[0], POLLIN, 0}, {newcomer ? -1 : _listener, POLLIN, 0}};
    {
      std::lock_guard<std::mutex> lock(_tx_mu);
      if (_owed_len > 0) p[0].events |= POLLOUT;
    }
    int wait = pause.waitMs();
    if (newcomer) {
      const auto idle =
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - last_heard).count();
      if (idle >= IDLE_TAKEOVER_MS) {
        portduinoInfo("serial: a newer client takes the console over from one silent for %d s",
                      IDLE_TAKEOVER_MS / 1000);
        return;
      }
      const int left = static_cast<int>(IDLE_TAKEOVER_MS - idle);
      if (wait < 0 || left < wait) wait = left;
    }
    const int r = poll(p, 3, wait);
    if (r < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[2].revents & POLLIN) newcomer = true;
    if (r == 0 || (r == 1 && p[2].revents != 0)) {
      if (pause.passed()) receivedPause();
      continue;
    }
    if (p[1].revents & POLLIN) {
      while (::read(_kick[0], buf, sizeof(buf)) > 0) {
      }
    }
    if (p[0].revents & POLLOUT) {
      std::lock_guard<std::mutex> lock(_tx_mu);
      if (_owed_len > 0 && sendOwed(fd)) _stalled = false; // the client reads again
    }
    if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t n = recv(fd, buf, sizeof(buf), 0);
      if (n > 0) {
        last_heard = Clock::now();
        received(buf, static_cast<size_t>(n));
        pause.heard();
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        return;
      }
    }
  }
}

void PosixSerial::received(const uint8_t* buf, size_t len) {
  {
    std::lock_guard<std::mutex> lock(_rx_mu);
    _rx_kept += _rx.push(buf, len);
  }
  if (_wake != nullptr) _wake();
}

void PosixSerial::receivedPause() {
  {
    std::lock_guard<std::mutex> lock(_rx_mu);
    const bool noted = _pause_count > 0 && _pauses[(_pause_head + _pause_count - 1) % MAX_PAUSES] == _rx_kept;
    if (noted || _pause_count == MAX_PAUSES) return;
    _pauses[(_pause_head + _pause_count++) % MAX_PAUSES] = _rx_kept;
  }
  if (_wake != nullptr) _wake();
}

void PosixSerial::clearLocked() {
  _rx.clear();
  _rx_kept = _rx_taken = 0;
  _pause_head = _pause_count = 0;
}

size_t PosixSerial::takeableLocked() const {
  if (_read_client != _rx_client) return 0;
  size_t n = _rx.size();
  if (_pause_count > 0 && _pauses[_pause_head] >= _rx_taken && _pauses[_pause_head] - _rx_taken < n)
    n = static_cast<size_t>(_pauses[_pause_head] - _rx_taken);
  return n;
}

bool PosixSerial::takePause() {
  std::lock_guard<std::mutex> lock(_rx_mu);
  if (_read_client != _rx_client) return false;
  // Pauses the plain reads went past are over.
  while (_pause_count > 0 && _pauses[_pause_head] < _rx_taken) {
    _pause_head = (_pause_head + 1) % MAX_PAUSES;
    _pause_count--;
  }
  if (_pause_count == 0 || _pauses[_pause_head] != _rx_taken) return false;
  _pause_head = (_pause_head + 1) % MAX_PAUSES;
  _pause_count--;
  return true;
}

bool PosixSerial::newClient() {
  std::lock_guard<std::mutex> lock(_rx_mu);
  if (_read_client == _rx_client) return false;
  _read_client = _rx_client;
  return true;
}

size_t PosixSerial::readSome(uint8_t* buf, size_t max) {
  std::lock_guard<std::mutex> lock(_rx_mu);
  const size_t takeable = takeableLocked();
  const size_t n = _rx.pop(buf, takeable < max ? takeable : max);
  _rx_taken += n;
  return n;
}

// The plain reads are the byte stream without its pauses.
int PosixSerial::available() {
  std::lock_guard<std::mutex> lock(_rx_mu);
  return _read_client == _rx_client ? static_cast<int>(_rx.size()) : 0;
}

int PosixSerial::peek() {
  std::lock_guard<std::mutex> lock(_rx_mu);
  return _read_client == _rx_client ? _rx.peek() : -1;
}

int PosixSerial::read() {
  std::lock_guard<std::mutex> lock(_rx_mu);
  if (_read_client != _rx_client) return -1;
  const int c = _rx.pop();
  if (c >= 0) _rx_taken++;
  return c;
}

size_t PosixSerial::write(const uint8_t* buf, size_t len) {
  std::lock_guard<std::mutex> lock(_tx_mu);
  if (_listen[0]) {
    const int fd = _client;
    // Nothing may come between the parts of a whole write: while its rest waits, text is dropped.
    if (fd < 0 || !sendOwed(fd)) return len;
    size_t sent = 0;
    _stalled = !sendAll(fd, buf, len, sent);
    return len;
  }
  size_t done = 0;
  while (done < len) {
    const ssize_t n = ::write(_out, buf + done, len - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n == 0 || errno != EINTR) {
      break; // the rest is dropped
    }
  }
  return len;
}

void PosixSerial::writeWhole(const uint8_t* buf, size_t len) {
  if (len > MAX_WHOLE_WRITE) return;
  if (!_listen[0]) {
    write(buf, len); // a pipe or terminal is never given up on part way
    return;
  }
  std::lock_guard<std::mutex> lock(_tx_mu);
  const int fd = _client;
  if (fd < 0 || !sendOwed(fd)) return;
  size_t sent = 0;
  _stalled = !sendAll(fd, buf, len, sent);
  if (!_stalled || sent == 0) return;
  // Part of the unit is out: the rest follows once the client takes it, before anything else.
  _owed_len = len - sent;
  memcpy(_owed, buf + sent, _owed_len);
  const uint8_t one = 1;
  if (::write(_kick[1], &one, 1) < 0) {
    // The pipe is full, so the client's thread is already due to look at _owed.
  }
}

bool PosixSerial::sendOwed(int fd) {
  while (_owed_len > 0) {
    const ssize_t n = send(fd, _owed, _owed_len, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
    if (n < 0) {
      _owed_len = 0; // the peer is gone; its reader ends it
      break;
    }
    _owed_len -= static_cast<size_t>(n);
    memmove(_owed, _owed + n, _owed_len);
  }
  return true;
}

bool PosixSerial::sendAll(int fd, const uint8_t* buf, size_t len, size_t& done) {
  using Clock = std::chrono::steady_clock;
  // A client that already let a send run out gets only what its socket takes at once.
  const auto deadline = Clock::now() + std::chrono::milliseconds(_stalled ? 0 : SEND_TIMEOUT_MS);
  done = 0;
  while (done < len) {
    const ssize_t n = send(fd, buf + done, len - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return true; // the peer is gone; its reader ends it
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p = {fd, POLLOUT, 0};
    poll(&p, 1, static_cast<int>(left));
  }
  return true;
}
