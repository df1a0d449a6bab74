// The network server stopped and started again in this process, as the
// front end's button does. A service that hands over a client while the
// server starts (one waiting in the listen backlog, a reverse connector's
// first dial) must see it served; one that hands over a client after the
// stop began must see it refused, with no "connected" line left behind.
// Stops and starts while the reverse connector waits for a name server
// that never answers end at once and leave no more than its one lookup
// behind.
#include "foundation/log.h"
#include "foundation/process_state.h"
#include "foundation/property_store.h"
#include "net/connection.h"
#include "net/network_server.h"
#include "net/transport.h"
#include "support/process.h"
#include "support/protocol_client.h"
#include "support/silent_name_server.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <filesystem>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Lives at the end of the service list, after the listener. Its start and
// stop run while the server is between states: the start dials the
// listener and waits until the client is listed (or a time has passed);
// the stop hands over a client of its own, as a connector would.
class HandOverService : public Service {
public:
    HandOverService() : Service("Hand-over Service") {}

    bool init(std::uint32_t* port) override
    {
        listenerPort_ = static_cast<std::uint16_t>(*port);  // the listener's: it inits first
        return true;
    }

    void start() override
    {
        if (!dialOnStart)
            return;
        dialled = std::make_unique<ProtocolClient>("127.0.0.1", listenerPort_);
        waitUntil([] { return !connectionList().empty(); });
    }

    void stop(bool) override
    {
        if (!handOverOnStop)
            return;
        handOverOnStop = false;
        // A stream to a socket of its own stands in for a dialled client.
        const int listening = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ASSERT_EQ(bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ASSERT_EQ(listen(listening, 1), 0);
        ASSERT_EQ(getsockname(listening, reinterpret_cast<sockaddr*>(&address), &length), 0);
        const int dialling = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_EQ(connect(dialling, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        close(listening);
        std::unique_ptr<Transport> transport =
            std::make_unique<TcpTransport>(dialling, TcpTransport::Origin::Reverse);
        refusedOnStop = !addConnection(transport, reinterpret_cast<sockaddr*>(&address));
        if (transport) {
            transport->shutdown();
            transport->close();
        }
    }

    bool dialOnStart = false;
    bool handOverOnStop = false;
    bool refusedOnStop = false;
    std::unique_ptr<ProtocolClient> dialled;

private:
    std::uint16_t listenerPort_ = 0;
};

class ServerCycle : public testing::Test {
protected:
    void SetUp() override
    {
        std::filesystem::create_directories(systemRoot / "etc");
        writeFile(systemRoot / "etc/machine-id", "TESTSERIAL0123456789\n");
        setenv("TLUSBD_SYSTEM_ROOT", systemRoot.path().c_str(), 1);
        setenv("HOME", home.path().c_str(), 1);
        writeFile(home / "config.ini", "NetworkInterface=127.0.0.1\nTCPPort=0\nUseAVAHI=0\nPingTimeout=60\n");
        ASSERT_TRUE(openLogFile(home / "tlusbd_log.txt"));
        int error = 0;
        ASSERT_EQ(propertyStore().loadConfigFile(home / "config.ini", &error), PropertyStore::LoadResult::Loaded);
        initNetworkServer();
        ASSERT_EQ(serverState(), kServerInitializing);
        auto service = std::make_unique<HandOverService>();
        handOver = service.get();
        serviceList().push(std::move(service));
        ASSERT_TRUE(startServer());
    }

    void TearDown() override
    {
        stopServer();
        teardownNetworkServer();
        closeLog();
    }

    std::string log() const { return readFile(home / "tlusbd_log.txt"); }

    TempDir home;
    TempDir systemRoot;
    HandOverService* handOver = nullptr;
};

std::size_t occurrences(const std::string& text, const std::string& part)
{
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

TEST_F(ServerCycle, AClientThatComesWhileTheServerStartsAgainIsServed)
{
    stopServer();
    ASSERT_EQ(serverState(), kServerStopped);
    handOver->dialOnStart = true;
    ASSERT_TRUE(startServer());
    ASSERT_TRUE(handOver->dialled);
    EXPECT_EQ(connectionList().size(), 1u) << log();
    EXPECT_TRUE(handOver->dialled->sayHello()) << log();
}

TEST_F(ServerCycle, AClientHandedOverWhileTheServerStopsIsRefusedWithoutAConnectedLine)
{
    handOver->handOverOnStop = true;
    stopServer();
    EXPECT_TRUE(handOver->refusedOnStop);
    EXPECT_EQ(connectionList().size(), 0u);
    EXPECT_EQ(occurrences(log(), "connected as connection"), 0u) << log();

    // Started again, the server takes clients as before.
    ASSERT_TRUE(startServer());
    handOver->dialOnStart = true;  // only for the next start
    stopServer();
    ASSERT_TRUE(startServer());
    ASSERT_TRUE(handOver->dialled);
    EXPECT_TRUE(handOver->dialled->sayHello()) << log();
    // Every connected line is one of a listed connection, removed at a stop.
    const std::string text = log();
    EXPECT_EQ(occurrences(text, "connected as connection"), 1u) << text;
}

// The reverse connector's name lookups go to a name server that never
// answers (see support/silent_name_server.h); the server is started again
// with `reverseClients` as its list.
class ServerCycleSilentNames : public ServerCycle {
protected:
    void SetUp() override
    {
        if (!runningAsRoot())
            GTEST_SKIP() << "needs a name server of its own on port 53";
        ServerCycle::SetUp();
        nameServer = std::make_unique<SilentNameServer>();
        ASSERT_TRUE(useResolvConf(nameServer->resolvConf()));
    }

    void TearDown() override
    {
        if (runningAsRoot())
            ServerCycle::TearDown();
    }

    void restartWith(const std::string& reverseClients)
    {
        stopServer();
        propertyStore().setProperty("ReverseClients", reverseClients);
        ASSERT_TRUE(startServer());
    }

    std::unique_ptr<SilentNameServer> nameServer;
};

TEST_F(ServerCycleSilentNames, StopsAndStartsDuringALookupStartNoOtherLookup)
{
    constexpr int kCycles = 5;
    const std::string name = "reverse.silent-name-server.test";
    restartWith(name);
    ASSERT_TRUE(nameServer->waitForQuery(60s, name)) << log();
    const unsigned long tasks = tasksOf(getpid());

    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < kCycles; ++i)
        restartWith(name);
    // Each start's pass waits for the lookup under way; none started a
    // thread of its own, and none of the stops waited for the resolver.
    const std::chrono::duration<double> cycling = std::chrono::steady_clock::now() - started;
    RecordProperty("seconds_per_cycle", std::to_string(cycling.count() / kCycles));
    EXPECT_EQ(tasksOf(getpid()), tasks);
    EXPECT_EQ(occurrences(log(), "calling getaddrinfo"), 0u) << log();
}

} // namespace
