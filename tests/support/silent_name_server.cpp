#include "support/silent_name_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <stdexcept>
#include <strings.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The name a query asks for: its first question's labels after the 12-byte
// header, joined by dots; "" when they do not fit.
std::string queriedName(const unsigned char* datagram, ssize_t length)
{
    // Walks length-prefixed labels. For example, header bytes followed by 3 f o o 3 c o m 0 give
    // "foo.com". A length over 63, which includes DNS compression pointers, or a label running
    // past the datagram gives "".
    std::string name;
    for (ssize_t at = 12; at < length;) {
        const unsigned label = datagram[at++];
        if (label == 0)
            return name;
        if (label > 63 || at + label > length)
            return "";
        if (!name.empty())
            name += '.';
        name.append(reinterpret_cast<const char*>(datagram + at), label);
        at += label;
    }
    return "";
}

} // namespace

SilentNameServer::SilentNameServer() : resolvConf_(dir_ / "resolv.conf")
{
    socket_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(53);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The socket is closed here because a constructor that throws never reaches the destructor.
    if (socket_ < 0 || bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        if (socket_ >= 0)
            close(socket_);
        throw std::runtime_error("cannot bind 127.0.0.1:53");
    }
    writeFile(resolvConf_, "nameserver 127.0.0.1\noptions timeout:30 attempts:5\n");
}

SilentNameServer::~SilentNameServer()
{
    close(socket_);
}

bool SilentNameServer::waitForQuery(std::chrono::milliseconds limit, const std::string& name)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd query{socket_, POLLIN, 0};
        // The call returns false when the time is up or no datagram became readable within it.
        if (left.count() <= 0 || poll(&query, 1, static_cast<int>(left.count())) != 1)
            return false;
        unsigned char datagram[512];
        // MSG_DONTWAIT is safe because poll reported the socket readable; a datagram longer than
        // 512 bytes is cut short. The name is compared case-insensitively, as DNS names are. A
        // query for another name is dropped and the loop waits again.
        const ssize_t length = recv(socket_, datagram, sizeof datagram, MSG_DONTWAIT);
        if (length >= 0 && (name.empty() || strcasecmp(queriedName(datagram, length).c_str(), name.c_str()) == 0))
            return true;
    }
}

bool useResolvConf(const std::string& resolvConf)
{
    // The root is made private before the bind so the mount does not propagate back into the
    // parent namespace. The && chain stops at the first step that fails.
    return unshare(CLONE_NEWNS) == 0 && mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           mount(resolvConf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) == 0;
}
