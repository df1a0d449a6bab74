// The real server short of threads: what it cannot start a thread for, it
// refuses or does without, logging why, and it never ends because of it.
// The limit is RLIMIT_NPROC on a real user id of the test's own (TaskLimit
// in support/process.h). Also: the request threads of renames and nickname changes are
// bounded, and the requests beyond them wait their turn.
#include "net/layout_admin.h"
#include "net/layout_hello.h"
#include "support/protocol_client.h"
#include "support/server_process.h"
#include "support/sim_control.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

class ThreadLimit : public testing::Test {
protected:
    void SetUp() override
    {
        if (!runningAsRoot())
            GTEST_SKIP() << "the server runs headless only as root";
    }
};

// A real user id nobody else has: far above the usual ranges, and one per
// server this test process starts.
uid_t ownUid()
{
    static std::atomic<unsigned> started{0};
    return static_cast<uid_t>(3'000'000'000u + (static_cast<unsigned>(getpid()) & 0xfffff) * 16u + started++ % 16u);
}

std::unique_ptr<ProtocolClient> helloClient(std::uint16_t port)
{
    auto client = std::make_unique<ProtocolClient>("127.0.0.1", port);
    client->send(*ProtocolClient::hello("limited", "limited-host"));
    EXPECT_TRUE(client->receiveType(MSG_HELLO_REPLY)) << "a served client is answered";
    return client;
}

// An echo round trip: the client is still served.
bool echoes(ProtocolClient& client)
{
    client.send(*Message::create(MSG_ECHO, 0));
    return client.receiveType(MSG_ECHO_REPLY) != nullptr;
}

std::size_t count(const std::string& text, const std::string& what)
{
    std::size_t found = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        ++found;
    return found;
}

const std::string kButtonJson =
    R"({"locationID": "0x14200000", "vendorId": "0x1209", "productId": "0x7003", "bcdDevice": "0x0110", )"
    R"("speed": "full", "product": "Report Button", "model": "interrupt"})";
constexpr const char* kButtonFound = "at address 337641472";

// Every limit from the smallest up: each thread of the start-up, and then
// the op thread of a device plugged in once the server runs, is refused in
// its turn. The server never dies of it: the start ends with an exit code
// and its log line, or the server runs and stops cleanly on SIGTERM. On the
// way, the bind/unbind thread's refusal ends the initialisation with exit
// code 9, and the op thread's leaves the device unmanaged.
TEST_F(ThreadLimit, EveryThreadOfTheStartUpRefusedInTurnEndsCleanly)
{
    TempDir dir;
    bool sawBindQueueRefused = false;
    bool sawDeviceUnmanaged = false;
    bool ranWithoutRefusal = false;
    // From two: a leak checker's exit report needs a task besides the main
    // thread.
    for (unsigned long tasks = 2; tasks < 64 && !ranWithoutRefusal; ++tasks) {
        SCOPED_TRACE("at most " + std::to_string(tasks) + " tasks");
        const std::string control = dir / ("bus" + std::to_string(tasks) + ".sock");
        ServerProcess server(ServerOptions{.env = {{"TLUSBD_SIM_CONTROL", control}},
                                           .waitForListening = false,
                                           .taskLimit = TaskLimit{ownUid(), tasks}});
        const auto startedOrEnded = [&] {
            return server.process().wait(0) || server.process().out().find("is running") != std::string::npos;
        };
        ASSERT_TRUE(waitUntil(startedOrEnded, 60s));
        if (!server.process().wait(0)) {
            ASSERT_EQ(simCommand(control, "plug " + kButtonJson), "ok");
            // Without its notification thread the server never sees it.
            if (server.log().find("Failed to create usbNotificationThread") == std::string::npos) {
                EXPECT_TRUE(server.waitForLog(kButtonFound, 60s)) << server.log();
            }
            EXPECT_EQ(server.stop(), 0) << server.log();
        }
        ASSERT_TRUE(server.process().exited())
            << "ended by signal " << server.process().termSignal() << "\n" << server.log();
        const std::string log = server.log();
        const int code = server.process().exitCode();
        EXPECT_TRUE(code == 0 || code == 5 || code == 9) << code << "\n" << log;
        const std::string refused =
            "Failed to create bindUnbindProcessingThread due to error 11 (Resource temporarily unavailable)";
        if (log.find(refused) != std::string::npos) {
            sawBindQueueRefused = true;
            EXPECT_EQ(code, 9);
            EXPECT_NE(log.find("Failed to initialize NetworkServer"), std::string::npos) << log;
            EXPECT_NE(server.process().err().find("Failed to initialize NetworkServer"), std::string::npos);
        }
        if (log.find("Device at address 337641472 is not managed") != std::string::npos)
            sawDeviceUnmanaged = true;
        ranWithoutRefusal = code == 0 && log.find("Failed to create") == std::string::npos;
    }
    EXPECT_TRUE(sawBindQueueRefused);
    EXPECT_TRUE(sawDeviceUnmanaged);
    EXPECT_TRUE(ranWithoutRefusal);
}

// With no thread to spare the server refuses a new client and the requests
// that need a thread, keeps serving the client it has, serves a new client
// again once one has gone, and stops cleanly. The limit is what a server
// with one client has, counted on a first server run alike.
TEST_F(ThreadLimit, PastTheLimitNewClientsAndRequestsAreRefusedAndTheServedStayServed)
{
    // A client that has gone is removed at its ping time-out; the served
    // client is never silent that long before.
    const ServerOptions options{.settings = {{"RemoteAdmin", "1"}, {"PingTimeout", "15"}},
                                .taskLimit = TaskLimit{ownUid(), 4096}};
    unsigned long withOneClient = 0;
    {
        ServerProcess counted(options);
        ASSERT_NE(counted.port(), 0) << counted.log();
        auto client = helloClient(counted.port());
        ASSERT_TRUE(echoes(*client));
        withOneClient = tasksOf(counted.process().pid());
        ASSERT_GT(withOneClient, 0u);
    }
    ServerOptions limited = options;
    limited.taskLimit->tasks = withOneClient;
    limited.taskLimit->realUid = ownUid();
    ServerProcess server(limited);
    ASSERT_NE(server.port(), 0) << server.log();
    auto served = helloClient(server.port());
    ASSERT_TRUE(echoes(*served));

    ProtocolClient refused("127.0.0.1", server.port());
    EXPECT_TRUE(refused.waitClosed(30s)) << server.log();
    EXPECT_TRUE(server.waitForLog("creating the threads of connection 2")) << server.log();
    EXPECT_TRUE(server.waitForLog("Connection 2 successfully removed (reason:timeout)")) << server.log();

    served->send(*layout::RenameServer{"Renamed"}.encode());
    served->send(*layout::SetNickname{0x1209, 0x7002, 1, "Nick", ""}.encode());
    EXPECT_TRUE(echoes(*served)) << server.log();
    EXPECT_TRUE(server.waitForLog("Refused the server rename of connection 1: no request thread runs")) << server.log();
    EXPECT_TRUE(server.waitForLog("Refused the nickname change of connection 1: no request thread runs"))
        << server.log();
    EXPECT_NE(server.log().find("Failed to create a request thread due to error 11"), std::string::npos);
    EXPECT_FALSE(served->receiveType(MSG_SERVER_INFO, 1s));

    // Gone, the client leaves its threads to the next; until its removal
    // has ended all of them, a new client may still be refused.
    served.reset();
    ASSERT_TRUE(server.waitForLog("Connection 1 successfully removed", 60s)) << server.log();
    std::unique_ptr<ProtocolClient> later;
    const auto servedAgain = [&] {
        later = std::make_unique<ProtocolClient>("127.0.0.1", server.port());
        later->send(*ProtocolClient::hello("later", "later-host"));
        return later->receiveType(MSG_HELLO_REPLY) != nullptr;
    };
    ASSERT_TRUE(waitUntil(servedAgain, 60s)) << server.log();
    EXPECT_TRUE(echoes(*later));

    EXPECT_EQ(server.stop(), 0) << server.log();
    EXPECT_NE(server.log().find("successfully removed (reason:server shutdown)"), std::string::npos);
}

// The tasks of every process whose real user is `uid`: what RLIMIT_NPROC
// counts against a process of that user.
unsigned long tasksOfUser(uid_t uid)
{
    unsigned long tasks = 0;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        std::ifstream status(entry.path() / "status");
        bool ofUser = false;
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("Uid:", 0) == 0)
                ofUser = std::stoul(line.substr(4)) == uid;
            else if (ofUser && line.rfind("Threads:", 0) == 0)
                tasks += std::stoul(line.substr(8));
        }
    }
    return tasks;
}

// The DeviceManager thread held in a device's unplug hook, and (nearly) no
// thread to spare: a client whose connection does not get all its threads
// is listed and its removal queued behind the hook, while the accept
// thread goes on to the next client at once. A stop that begins meanwhile
// ends after those removals, each connection removed once. The limit is
// what a server held alike has, counted on a first run.
TEST_F(ThreadLimit, AConnectionShortOfThreadsDoesNotHoldUpTheAcceptWhileTheDeviceManagerIsBusy)
{
    TempDir dir;
    // The hook's shell runs as the server's real user.
    const std::string hookDir = dir / "hook";
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    ASSERT_EQ(mkdir(hookDir.c_str(), 0777), 0);
    ASSERT_EQ(chmod(hookDir.c_str(), 0777), 0);
    const std::string release = hookDir + "/release";
    ASSERT_EQ(mkfifo(release.c_str(), 0666), 0);
    ASSERT_EQ(chmod(release.c_str(), 0666), 0);
    // Whatever happens, a hook still waiting ends with the test.
    const std::unique_ptr<const std::string, void (*)(const std::string*)> releasedAtTheEnd(&release, [](auto* path) {
        const int fd = open(path->c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
            [[maybe_unused]] const ssize_t written = write(fd, "\n", 1);
            close(fd);
        }
    });
    const auto startServer = [&](const std::string& name, TaskLimit limit) {
        return std::make_unique<ServerProcess>(ServerOptions{
            .settings = {{"onDeviceUnplug", "echo > '" + hookDir + "/" + name + "'; read line < '" + release + "'"}},
            .env = {{"TLUSBD_SIM_CONTROL", dir / (name + ".sock")}},
            .taskLimit = limit});
    };
    // Plugged and unplugged: the DeviceManager thread waits in the hook
    // until the test writes to the pipe.
    const auto holdDeviceManager = [&](ServerProcess& server, const std::string& name) {
        const std::string control = dir / (name + ".sock");
        return simCommand(control, "plug " + kButtonJson) == "ok" && server.waitForLog(kButtonFound) &&
               simCommand(control, "unplug 0x14200000") == "ok" &&
               waitUntil([&] { return fileExists(hookDir + "/" + name); });
    };

    unsigned long held = 0;
    {
        const uid_t uid = ownUid();
        auto counted = startServer("counted", {uid, 4096});
        ASSERT_NE(counted->port(), 0) << counted->log();
        ASSERT_TRUE(holdDeviceManager(*counted, "counted")) << counted->log();
        held = tasksOfUser(uid);
        ASSERT_GT(held, 0u);
        writeFile(release, "\n");
        EXPECT_EQ(counted->stop(), 0) << counted->log();
    }
    // Room for two threads: the first client gets two of its five, the
    // second none.
    auto server = startServer("limited", {ownUid(), held + 2});
    ASSERT_NE(server->port(), 0) << server->log();
    ASSERT_TRUE(holdDeviceManager(*server, "limited")) << server->log();
    ProtocolClient first("127.0.0.1", server->port());
    ProtocolClient second("127.0.0.1", server->port());
    EXPECT_TRUE(server->waitForLog("creating the threads of connection 1")) << server->log();
    EXPECT_TRUE(server->waitForLog("creating the threads of connection 2")) << server->log();
    EXPECT_EQ(server->log().find("successfully removed"), std::string::npos) << server->log();

    server->process().signal(SIGTERM);
    ASSERT_TRUE(waitUntil([&] { return server->process().out().find("Stopping...") != std::string::npos; }));
    writeFile(release, "\n");
    ASSERT_TRUE(server->process().wait(60)) << server->log();
    EXPECT_TRUE(server->process().exited());
    EXPECT_EQ(server->process().exitCode(), 0) << server->log();
    const std::string log = server->log();
    EXPECT_EQ(count(log, "Connection 1 successfully removed (reason:timeout)"), 1u) << log;
    EXPECT_EQ(count(log, "Connection 2 successfully removed (reason:timeout)"), 1u) << log;
    EXPECT_EQ(count(log, "successfully removed"), 2u) << log;
    EXPECT_TRUE(first.waitClosed());
    EXPECT_TRUE(second.waitClosed());
}

// Hook commands that wait hold every request thread: the renames behind
// them wait in their queue, up to its bound, while the client's other
// requests are answered; released, every queued rename runs, never more
// than kRequestThreads at once.
TEST_F(ThreadLimit, RenamesBeyondTheRequestThreadsWaitTheirTurnUpToTheBound)
{
    constexpr std::size_t kThreads = 4;   // kRequestThreads
    constexpr std::size_t kWaiting = 64;  // kWaitingRequests
    TempDir dir;
    const std::string runs = dir / "runs";
    const std::string go = dir / "go";
    ServerProcess server(ServerOptions{
        .settings = {{"RemoteAdmin", "1"},
                     {"OnServerRename", "echo start >> '" + runs + "'; while [ ! -e '" + go +
                                            "' ]; do sleep 0.05; done; echo end >> '" + runs + "'; exit 1"}}});
    ASSERT_NE(server.port(), 0) << server.log();
    auto client = helloClient(server.port());

    for (std::size_t i = 0; i < kThreads; ++i)
        client->send(*layout::RenameServer{"held " + std::to_string(i)}.encode());
    ASSERT_TRUE(waitUntil([&] { return count(readFileIfExists(runs).value_or(""), "start") == kThreads; }, 60s));
    for (std::size_t i = 0; i <= kWaiting; ++i)
        client->send(*layout::RenameServer{"queued " + std::to_string(i)}.encode());
    EXPECT_TRUE(echoes(*client)) << "the dispatch thread waits for no request thread";
    EXPECT_TRUE(server.waitForLog("Refused the server rename of connection 1: 64 requests are waiting already", 30s))
        << server.log();

    writeFile(go, "");
    const auto allEnded = [&] { return count(readFileIfExists(runs).value_or(""), "end") == kThreads + kWaiting; };
    ASSERT_TRUE(waitUntil(allEnded, 120s)) << readFileIfExists(runs).value_or("");
    const std::string lines = readFile(runs);
    std::size_t running = 0;
    std::size_t most = 0;
    for (std::size_t at = 0; at < lines.size(); at = lines.find('\n', at) + 1) {
        running = lines.compare(at, 5, "start") == 0 ? running + 1 : running - 1;
        most = std::max(most, running);
    }
    EXPECT_EQ(most, kThreads);
    EXPECT_EQ(count(lines, "start"), kThreads + kWaiting);
    EXPECT_EQ(server.stop(), 0);
}

} // namespace
