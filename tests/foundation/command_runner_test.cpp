// System tools start with default signal handling, whatever the server has
// set for itself.
#include "foundation/command_runner.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <pthread.h>
#include <string>
#include <vector>

namespace {

// A signal-set line of /proc/<pid>/status ("SigIgn:\t0000000000001000"),
// as a mask with bit n-1 for signal n.
std::uint64_t signalSet(const std::vector<std::string>& status, const std::string& name)
{
    for (const std::string& line : status) {
        if (line.rfind(name + ":", 0) == 0)
            return std::stoull(line.substr(name.size() + 1), nullptr, 16);
    }
    ADD_FAILURE() << "no " << name << " line";
    return ~std::uint64_t{0};
}

TEST(RunCommand, AToolSeesSigpipeAtItsDefaultDisposition)
{
    // As the server runs: SIGPIPE ignored; blocked here too, for the mask.
    const auto previousPipe = std::signal(SIGPIPE, SIG_IGN);
    sigset_t pipe, previousMask;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, &previousMask);
    std::vector<std::string> status;
    const CommandResult result =
        runCommand({"cat", "/proc/self/status"}, [&](const std::string& line) { status.push_back(line); });
    pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
    std::signal(SIGPIPE, previousPipe);

    ASSERT_TRUE(result.started);
    EXPECT_EQ(result.exitStatus, 0);
    const std::uint64_t sigpipe = std::uint64_t{1} << (SIGPIPE - 1);
    EXPECT_EQ(signalSet(status, "SigIgn") & sigpipe, 0u);
    EXPECT_EQ(signalSet(status, "SigBlk") & sigpipe, 0u);
}

} // namespace
