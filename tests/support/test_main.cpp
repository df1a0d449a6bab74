// Test entry point. When the tests run as root, the whole test process (and
// every server it starts) moves into a network namespace of its own that has
// only a loopback interface: nothing a test starts can listen on or reach a
// real network, and parallel tests never compete for a port.
#include "support/isolation.h"

#include <gtest/gtest.h>

#include <cstdio>

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    if (!isolateNetwork()) {
        std::perror("cannot isolate the tests in a network namespace");
        return 1;
    }
    return RUN_ALL_TESTS();
}
