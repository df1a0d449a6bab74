// Test entry point. When the tests run as root, the whole test process (and
// every server it starts) moves into a network namespace of its own that has
// only a loopback interface: nothing a test starts can listen on or reach a
// real network, and parallel tests never compete for a port.
#include <gtest/gtest.h>

#include <cstdio>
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
    bool up = ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    if (up) {
        request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
        up = ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    }
    close(fd);
    return up;
}

} // namespace

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    if (geteuid() == 0) {
        if (unshare(CLONE_NEWNET) != 0 || !bringLoopbackUp()) {
            std::perror("cannot isolate the tests in a network namespace");
            return 1;
        }
    }
    return RUN_ALL_TESTS();
}
