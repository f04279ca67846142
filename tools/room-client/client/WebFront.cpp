/*
 * Checks the web address, builds two nested command lines and replaces this process with the web
 * front. execWebFront finds this program's own path, puts the password in a pipe, and then has
 * webFrontArguments add the client's options after the front's own. The pipe's read end has to
 * stay open across execv, as the front learns only its number.
 */
#include "WebFront.h"

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace roomclient {

namespace {

std::string number(double v) {
  char buf[40];
  // Seventeen significant digits let a double survive the trip through text unchanged.
  snprintf(buf, sizeof(buf), "%.17g", v);
  return buf;
}

// The password goes to the front through a pipe: never on a command line, where every user can read it.
int passwordPipe(const std::string& password, std::string& error) {
  int fds[2];
  if (pipe(fds) != 0) {
    error = std::string("cannot make a pipe: ") + strerror(errno);
    return -1;
  }
  // A password is short: it fits the pipe's buffer, so this write never waits for a reader.
  ssize_t n = write(fds[1], password.data(), password.size());
  // With the only write end closed, the reader meets the end of the input right after the
  // password.
  close(fds[1]);
  if (n != ssize_t(password.size())) {
    close(fds[0]);
    error = "cannot hand the password to the web front";
    return -1;
  }
  // The descriptor is not close-on-exec, so it is still open in the program that execv starts. The
  // caller owns it.
  return fds[0];
}

} // namespace

bool parseWebAddress(const std::string& text, std::string& ip, uint16_t& port) {
  size_t colon = text.rfind(':');
  std::string host = colon == std::string::npos ? "127.0.0.1" : text.substr(0, colon);
  std::string port_text = colon == std::string::npos ? text : text.substr(colon + 1);
  if (host == "localhost") host = "127.0.0.1";
  in_addr a{};
  if (inet_pton(AF_INET, host.c_str(), &a) != 1) return false;
  // Five digits at most keep p at 99999 or below, so the sum cannot overflow before the range
  // check.
  if (port_text.empty() || port_text.size() > 5) return false;
  unsigned long p = 0;
  for (char c : port_text) {
    if (c < '0' || c > '9') return false;
    p = p * 10 + unsigned(c - '0');
  }
  if (p > 65535) return false;
  // The outputs are written only once everything has passed.
  ip = host;
  port = uint16_t(p);
  return true;
}

bool isLoopbackAddress(const std::string& ip) {
  in_addr a{};
  return inet_pton(AF_INET, ip.c_str(), &a) == 1 && (ntohl(a.s_addr) >> 24) == 127;
}

std::vector<std::string> webClientArguments(const ClientOptions& o) {
  std::vector<std::string> a = {"--json", "--ether", o.ether,  "--bind", o.bind_ip,
                                "--dir",  o.dir,     "--name", o.name};
  // Left out when not chosen, so that the client run by the front derives it from its own key.
  if (o.node_id_set) a.insert(a.end(), {"--node-id", std::to_string(o.node_id)});
  for (const std::string& r : o.regions) a.insert(a.end(), {"--region", r});
  a.insert(a.end(), {"--timeout", number(o.timeout_s), "--attempts", std::to_string(o.attempts)});
  a.insert(a.end(), {"--freq", number(o.radio.freq_mhz), "--bw", number(o.radio.bw_khz), "--sf",
                     std::to_string(o.radio.sf), "--cr", std::to_string(o.radio.cr), "--power",
                     std::to_string(o.radio.power_dbm)});
  return a;
}

std::vector<std::string> webFrontArguments(const ClientOptions& o, const std::string& front,
                                           const std::string& client_program, int password_fd) {
  std::string ip;
  uint16_t port = 0;
  parseWebAddress(o.web, ip, port);
  std::vector<std::string> a = {front, "--listen", ip + ":" + std::to_string(port), "--dir", o.dir};
  if (o.web_allow_remote) a.push_back("--allow-remote");
  if (!o.room.empty()) a.insert(a.end(), {"--room", o.room});
  if (password_fd >= 0) a.insert(a.end(), {"--password-fd", std::to_string(password_fd)});
  if (o.from_start) a.push_back("--from-start");
  if (o.json) a.push_back("--json");
  a.insert(a.end(), {"--", client_program});
  std::vector<std::string> client = webClientArguments(o);
  a.insert(a.end(), client.begin(), client.end());
  return a;
}

void execWebFront(const ClientOptions& o, const std::string& front, std::string& error) {
  char self[PATH_MAX];
  // readlink adds no terminator, so one byte is kept back for the zero written below.
  ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (n <= 0) {
    error = "cannot find this program's own path";
    return;
  }
  self[n] = 0;
  if (access(front.c_str(), X_OK) != 0) {
    error = "the web front " + front + " is missing (" + strerror(errno) + ")";
    return;
  }
  int password_fd = -1;
  // An empty password makes no pipe and leaves -1, which drops --password-fd from the arguments.
  if (!o.password.empty() && (password_fd = passwordPipe(o.password, error)) < 0) return;
  std::vector<std::string> args = webFrontArguments(o, front, self, password_fd);
  std::vector<char*> argv;
  // These pointers lead into the strings of args, which must stay unchanged until execv.
  for (std::string& s : args) argv.push_back(s.data());
  argv.push_back(nullptr);
  execv(front.c_str(), argv.data());
  error = "cannot run the web front " + front + ": " + strerror(errno);
  // Reached only when execv failed, as success does not return.
  if (password_fd >= 0) close(password_fd);
}

} // namespace roomclient
