#include "NetAddress.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstring>

bool resolveIPv4(const char* host, in_addr& out) {
  if (host == nullptr || *host == '\0') return false;
  if (inet_pton(AF_INET, host, &out) == 1) return true;
  // The resolver would take "1.2.3" or "0x7f.1" for an address of the old short forms; only names
  // are looked up (a name has a letter or a hyphen that is not a hex digit's x).
  if (strspn(host, "0123456789.xX") == strlen(host)) return false;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host, nullptr, &hints, &found) != 0 || found == nullptr) return false;
  out = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
  freeaddrinfo(found);
  return true;
}
