/*
 * As root, moves the process into a new network namespace and sets the loopback interface's flags
 * by ioctl; other users stay on the current network.
 */
#include "support/isolation.h"

#include <cstring>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

bool bringLoopbackUp()
{
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    // The flags are read first so that adding UP and RUNNING keeps the ones already set.
    bool up = ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    if (up) {
        request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
        up = ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    }
    close(fd);
    return up;
}

} // namespace

bool isolateNetwork()
{
    // Without root, unshare would fail, so the process stays on the host's network and the call
    // still reports success.
    if (geteuid() != 0)
        return true;
    return unshare(CLONE_NEWNET) == 0 && bringLoopbackUp();
}
