// What one client's misbehaviour may cost the others, through the real
// server on the simulated bus: clients that reset their streams all at once,
// and one client's burst of binds, must not hold up another client's bind
// or the server's stop.
#include "net/layout_devices.h"
#include "support/hostile_clients.h"
#include "support/protocol_client.h"
#include "support/server_process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kLoopback = 0x14100000;
constexpr std::uint32_t kSecondLoopback = 0x14200000;
constexpr int kResettingClients = 100;

std::string loopbackJson(const char* location, const char* serial)
{
    return std::string(R"({"locationID": ")") + location +
           R"(", "vendorId": "0x1209", "productId": "0x7002", "bcdDevice": "0x0100", "speed": "high", "product": "Loopback Board", "serial": ")" +
           serial + R"(", "model": "loopback"})";
}

class HostileClients : public testing::Test {
protected:
    void SetUp() override
    {
        if (!runningAsRoot())
            GTEST_SKIP() << "the server runs headless only as root";
    }

    // A released device stays with the server, so every bind finds it.
    void start(std::map<std::string, std::string> settings)
    {
        settings.emplace("AutoAttachToKernel", "0");
        writeFile(dir / "bus.json", "{\"devices\": [" + loopbackJson("0x14100000", "LB-1") + "," +
                                        loopbackJson("0x14200000", "LB-2") + "]}");
        server = std::make_unique<ServerProcess>(
            ServerOptions{.settings = settings, .env = {{"TLUSBD_SIM_BUS", dir / "bus.json"}}});
        ASSERT_NE(server->port(), 0) << server->log();
        ASSERT_TRUE(server->waitForLog("at address 337641472")) << server->log();  // the second loopback
    }

    // SIGTERM; the exit code and how long the server took to end.
    std::pair<int, std::chrono::milliseconds> timedStop()
    {
        const auto start = Clock::now();
        const int code = server->stop();
        return {code, std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start)};
    }

    TempDir dir;
    std::unique_ptr<ServerProcess> server;
};

TEST_F(HostileClients, ClientsThatResetAtOnceDoNotHoldUpABindOrTheStop)
{
    start({{"PingInterval", "1"}, {"PingTimeout", "2"}});
    const ResetBurst burst = bindThroughResetBurst(*server, kLoopback, kResettingClients, std::chrono::seconds(40));
    EXPECT_TRUE(burst.everyBindAnswered) << server->log();
    EXPECT_TRUE(burst.allRemoved) << server->log();
    EXPECT_GT(burst.binds, 0);
    // The target is under a second; the margin is for a loaded machine.
    EXPECT_LT(burst.longestBind, std::chrono::seconds(3)) << burst.binds << " binds";
    EXPECT_LT(burst.removalSpan, std::chrono::seconds(5));
    const auto [code, took] = timedStop();
    EXPECT_EQ(code, 0);
    EXPECT_LT(took, std::chrono::seconds(5));
}

TEST_F(HostileClients, AStopRightAfterClientsResetEndsWithinSeconds)
{
    // The pings the server sends meanwhile hit the reset streams.
    start({{"PingInterval", "1"}, {"PingTimeout", "60"}});
    std::vector<std::unique_ptr<ProtocolClient>> doomed;
    for (int i = 0; i < kResettingClients; ++i) {
        doomed.push_back(std::make_unique<ProtocolClient>("127.0.0.1", server->port()));
        doomed.back()->sayHello("doomed-" + std::to_string(i));
    }
    // Every one of them listed, or the stop would refuse the late ones at
    // the door instead of removing them.
    ASSERT_TRUE(waitUntil([&] { return countInLog(*server, " connected as connection ") == kResettingClients; },
                          std::chrono::seconds(60)))
        << server->log();
    for (auto& client : doomed)
        client->abort();
    // Not a wait for a state: the pings the server sends meanwhile hit the
    // reset streams (not every reset stream is logged as such to wait for).
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    const auto [code, took] = timedStop();
    EXPECT_EQ(code, 0);
    // The target is 3 s; the margin is for a loaded machine.
    EXPECT_LT(took, std::chrono::seconds(6));
    EXPECT_EQ(countInLog(*server, "successfully removed (reason:server shutdown)"), kResettingClients);
}

TEST_F(HostileClients, OneClientsBindBurstDelaysAnothersBindByOneRequestAtMost)
{
    start({{"PingTimeout", "60"}});
    ProtocolClient burster("127.0.0.1", server->port());
    burster.sayHello("burster");
    ProtocolClient other("127.0.0.1", server->port());
    other.sayHello("other");

    // 1,000 binds and unbinds in one go, each of which the server carries out.
    std::vector<std::uint8_t> burst;
    FrameEncoder encoder(-1);
    for (int i = 0; i < 1000; ++i) {
        for (auto& request : {layout::encodeBindDevice(kLoopback), layout::encodeUnbindDevice(kLoopback)}) {
            const auto frame = encoder.encode(*request);
            burst.insert(burst.end(), frame.begin(), frame.end());
        }
    }
    burster.sendRaw(burst);
    ASSERT_TRUE(server->waitForLog("BOUND to connection 1")) << server->log();

    const auto waited = timeBindAndUnbind(other, kSecondLoopback, std::chrono::seconds(60));
    ASSERT_TRUE(waited) << server->log();
    EXPECT_LT(*waited, std::chrono::seconds(2));
    // The burst was still being served: the other bind went in between.
    const std::string otherBound = "Device 337641472 [1209:7002] BOUND to connection 2";
    ASSERT_TRUE(waitUntil([&] {
        const std::string log = server->log();
        const std::size_t at = log.find(otherBound);
        return at != std::string::npos && log.find("BOUND to connection 1", at) != std::string::npos;
    }, std::chrono::seconds(30))) << server->log();
    EXPECT_EQ(timedStop().first, 0);
}

} // namespace
