// Link-time wrappers of bind, listen, accept and close. They take effect only in an executable linked
// with -Wl,--wrap=bind,--wrap=listen,--wrap=accept,--wrap=close: then a station's wildcard binds go to
// its own address (ORRERY_BIND_ADDR), and every listening or accepted socket is watched by the idle wait.
// Nothing else refers to this file, so an executable linked without the wrap options leaves it out.

#include <Idle.h>
#include <NodeEnvironment.h>

#include <cstdlib>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

extern "C" {

int __real_bind(int fd, const struct sockaddr* addr, socklen_t len);
int __real_listen(int fd, int backlog);
int __real_accept(int fd, struct sockaddr* addr, socklen_t* len);
int __real_close(int fd);

int __wrap_bind(int fd, const struct sockaddr* addr, socklen_t len) {
  const char* bind_addr = node_env::raw(node_env::BIND_ADDR);
  if (bind_addr && bind_addr[0] && addr && addr->sa_family == AF_INET && len >= sizeof(sockaddr_in)) {
    sockaddr_in in;
    memcpy(&in, addr, sizeof(in));
    if (in.sin_addr.s_addr == htonl(INADDR_ANY) && inet_pton(AF_INET, bind_addr, &in.sin_addr) == 1) {
      return __real_bind(fd, reinterpret_cast<const sockaddr*>(&in), sizeof(in));
    }
  }
  return __real_bind(fd, addr, len);
}

int __wrap_listen(int fd, int backlog) {
  const int rc = __real_listen(fd, backlog);
  if (rc == 0) vollin_watch_fd(fd);
  return rc;
}

int __wrap_accept(int fd, struct sockaddr* addr, socklen_t* len) {
  const int client = __real_accept(fd, addr, len);
  if (client >= 0) vollin_watch_fd(client);
  return client;
}

int __wrap_close(int fd) {
  vollin_unwatch_fd(fd);
  return __real_close(fd);
}

} // extern "C"
