#include "loopback_addresses.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

bool addLoopbackAddress(const std::string& address, int n)
{
    if (address.rfind("127.", 0) != 0)
        return false;  // the loopback range only: nothing here may reach out
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    ifreq request{};
    std::snprintf(request.ifr_name, IFNAMSIZ, "lo:%d", n);
    auto* in = reinterpret_cast<sockaddr_in*>(&request.ifr_addr);
    in->sin_family = AF_INET;
    const bool ok = inet_pton(AF_INET, address.c_str(), &in->sin_addr) == 1 && ioctl(fd, SIOCSIFADDR, &request) == 0;
    close(fd);
    return ok;
}

sockaddr_in address(const char* ip, std::uint16_t port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
}

int boundLoopbackSocket()
{
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const sockaddr_in local = address("127.0.0.1", 0);
    if (s >= 0)
        bind(s, reinterpret_cast<const sockaddr*>(&local), sizeof local);
    return s;
}

bool udpBound(const sockaddr_in& endpoint)
{
    char local[32];
    std::snprintf(local, sizeof local, " %08X:%04X ", endpoint.sin_addr.s_addr, ntohs(endpoint.sin_port));
    std::ifstream table("/proc/net/udp");
    std::stringstream text;
    text << table.rdbuf();
    return text.str().find(local) != std::string::npos;
}
