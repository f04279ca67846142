#pragma once
// The IPv4 address of a host given by name ("localhost", a name in /etc/hosts or the resolver's) or
// as a dotted quad.

#include <netinet/in.h>

// True with the address in `out` (network order); a dotted quad is taken as it is, a name is looked
// up and its first IPv4 address taken. Numbers in the old short forms ("1.2.3") are refused.
bool resolveIPv4(const char* host, in_addr& out);
