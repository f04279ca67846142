// Linked with the socket wrappers: a wildcard bind goes to ORRERY_BIND_ADDR, other binds stay as they
// are, and listening and accepted sockets end the idle wait when they become ready.

#include <Idle.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Opens real TCP sockets and lets the kernel report the results: the address each one was bound
// to, and the readiness that ends an idle wait. Sockets are bound with port 0, so the kernel picks
// a free port and the second test reads it back before connecting.
int boundSocket(const char* ip) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, ip, &a.sin_addr);
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  return fd;
}

sockaddr_in localAddress(int fd) {
  sockaddr_in a = {};
  socklen_t len = sizeof(a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return a;
}

// The result points into `buf`, which must hold INET_ADDRSTRLEN bytes and outlive its use.
const char* ipOf(const sockaddr_in& a, char* buf) {
  return inet_ntop(AF_INET, &a.sin_addr, buf, INET_ADDRSTRLEN);
}

TEST(SocketHooks, bindAddressReplacesOnlyTheWildcard) {
  struct Row {
    const char* env;
    const char* bound;
    const char* expected;
  } rows[] = {
      {"127.0.0.2", "0.0.0.0", "127.0.0.2"},
      {"127.0.0.2", "127.0.0.1", "127.0.0.1"},
      {"", "0.0.0.0", "0.0.0.0"},
      {"not-an-address", "0.0.0.0", "0.0.0.0"},
  };
  for (const Row& row : rows) {
    setenv("ORRERY_BIND_ADDR", row.env, 1);
    const int fd = boundSocket(row.bound);
    char ip[INET_ADDRSTRLEN];
    EXPECT_STREQ(ipOf(localAddress(fd), ip), row.expected) << "ORRERY_BIND_ADDR=" << row.env;
    close(fd);
  }
  // The variable belongs to the process, so a later bind would still see the last row's value.
  unsetenv("ORRERY_BIND_ADDR");
}

TEST(SocketHooks, listeningAndAcceptedSocketsAreWatched) {
  // No socket of this test is open yet, so the wake is what lets this idle call return.
  vollin_wake();
  vollin_idle(UINT32_MAX);

  const int listener = boundSocket("127.0.0.1");
  ASSERT_EQ(listen(listener, 1), 0);
  const sockaddr_in at = localAddress(listener);
  const int client = socket(AF_INET, SOCK_STREAM, 0);
  // The backlog completes the connection before accept is called, so one thread can play both
  // ends.
  ASSERT_EQ(connect(client, reinterpret_cast<const sockaddr*>(&at), sizeof(at)), 0);
  vollin_idle(UINT32_MAX); // the pending connection makes the listener readable
  EXPECT_TRUE(vollin_idle_fd_ready());

  const int served = accept(listener, nullptr, nullptr);
  ASSERT_GE(served, 0);
  // With the listener gone, the next wait has to end through the accepted socket, where the
  // written byte is waiting.
  close(listener);
  ASSERT_EQ(write(client, "x", 1), 1);
  vollin_idle(UINT32_MAX);
  EXPECT_TRUE(vollin_idle_fd_ready());
  close(served);
  close(client);
}

} // namespace
