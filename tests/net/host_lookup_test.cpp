// Name lookups in this process against a name server that never answers
// (see support/silent_name_server.h): each caller's wait ends at its
// cancel, and past the limit of lookup threads a lookup fails at once.
#include "net/host_lookup.h"

#include "foundation/log.h"
#include "support/process.h"
#include "support/protocol_client.h"
#include "support/silent_name_server.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

namespace {

// Callers each waiting on a thread of their own; cancelled and joined at
// the end, whatever happened.
class WaitingCallers {
public:
    ~WaitingCallers()
    {
        for (auto& resolver : resolvers_)
            resolver->cancel();
        for (auto& thread : threads_)
            thread.join();
    }

    void lookUp(const std::string& name, const addrinfo& hints)
    {
        HostResolver& resolver = *resolvers_.emplace_back(std::make_unique<HostResolver>());
        threads_.emplace_back([&resolver, name, hints] { EXPECT_FALSE(resolver.lookUp(name, "7573", hints)); });
    }

private:
    std::vector<std::unique_ptr<HostResolver>> resolvers_;
    std::vector<std::thread> threads_;
};

TEST(HostLookup, PastTheLimitOfLookupThreadsALookupFailsAtOnceWithALogLine)
{
    if (!runningAsRoot())
        GTEST_SKIP() << "needs a name server of its own on port 53";
    TempDir dir;
    ASSERT_TRUE(openLogFile(dir / "log.txt"));
    SilentNameServer nameServer;
    ASSERT_TRUE(useResolvConf(nameServer.resolvConf()));
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;

    WaitingCallers callers;
    for (std::size_t i = 0; i < kLookupThreadLimit; ++i) {
        const std::string name = "name-" + std::to_string(i) + ".silent-name-server.test";
        callers.lookUp(name, hints);
        ASSERT_TRUE(nameServer.waitForQuery(60s, name));
    }
    const unsigned long tasks = tasksOf(getpid());
    HostResolver past;
    const std::optional<LookupResult> result = past.lookUp("past.silent-name-server.test", "7573", hints);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->error, EAI_AGAIN);
    EXPECT_TRUE(result->addresses.empty());
    EXPECT_EQ(tasksOf(getpid()), tasks);
    closeLog();
    const std::string log = readFile(dir / "log.txt");
    EXPECT_NE(log.find("Not looking up past.silent-name-server.test: 16 lookups are still waiting for the name server"),
              std::string::npos)
        << log;
}

} // namespace
