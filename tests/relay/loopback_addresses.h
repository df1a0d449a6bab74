// Extra addresses on the loopback interface of the test's own network
// namespace, standing in for the machine's network interfaces.
#pragma once

#include <cstdint>
#include <string>

#include <netinet/in.h>

// Adds the IPv4 address (in 127.0.0.0/8) to "lo" under the label "lo:<n>";
// false when it could not (not root, or no private namespace).
bool addLoopbackAddress(const std::string& address, int n);

// The IPv4 endpoint of a dotted address and a port.
sockaddr_in address(const char* ip, std::uint16_t port);

// A UDP socket bound to 127.0.0.1 and a port of the system's choice.
int boundLoopbackSocket();

// Whether a UDP socket of this network namespace is bound to the endpoint:
// a sender's socket is gone once the sender is done with it.
bool udpBound(const sockaddr_in& endpoint);
