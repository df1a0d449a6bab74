// The listener in process, with a transport double whose handshake stalls.
#include "net/tcp_listener.h"

#include "foundation/property_store.h"
#include "net/connection.h"
#include "net/dispatch.h"
#include "support/protocol_client.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <dirent.h>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <sys/types.h>

namespace {

// A plain TCP stream that, when told to stall, readies itself like a TLS
// session whose peer never answers: it waits until its deadline or a
// shutdown, then refuses.
class StallingTransport : public TcpTransport {
public:
    StallingTransport(int socket, bool stall, std::atomic<bool>& stalling)
        : TcpTransport(socket, Origin::Accepted), stall_(stall), stalling_(stalling)
    {
    }

    Readiness prepare(Clock::time_point deadline) override
    {
        if (!stall_)
            return Readiness::Ready;
        if (deadline <= Clock::now())
            return Readiness::Waiting;
        stalling_ = true;
        std::unique_lock lock(mutex_);
        shutDown_.wait_until(lock, deadline, [this] { return isShutDown_; });
        return Readiness::Refused;
    }

    int shutdown() override
    {
        {
            std::lock_guard lock(mutex_);
            isShutDown_ = true;
        }
        shutDown_.notify_all();
        return TcpTransport::shutdown();
    }

private:
    const bool stall_;
    std::atomic<bool>& stalling_;
    std::mutex mutex_;
    std::condition_variable shutDown_;
    bool isShutDown_ = false;  // guarded by mutex_
};

class TcpListener : public testing::Test {
protected:
    void SetUp() override
    {
        propertyStore().setProperty("NetworkInterface", "127.0.0.1");
        propertyStore().setProperty("TCPPort", "0");
        fillMessageHandlers();
    }

    void TearDown() override
    {
        for (const char* key : {"NetworkInterface", "TCPPort"})
            propertyStore().removeProperty(key);
    }
};

TEST_F(TcpListener, AClientStuckInItsHandshakeHoldsUpNobodyElse)
{
    std::atomic<int> accepted{0};
    std::atomic<bool> stalling{false};
    TcpListenerService listener("TCP Service", [&](int socket) -> std::unique_ptr<Transport> {
        return std::make_unique<StallingTransport>(socket, accepted++ == 0, stalling);
    });
    std::uint32_t port = 0;
    ASSERT_TRUE(listener.init(&port));
    listener.start();

    ProtocolClient silent("127.0.0.1", static_cast<std::uint16_t>(port));
    ASSERT_TRUE(waitUntil([&] { return stalling.load(); }));
    ProtocolClient client("127.0.0.1", static_cast<std::uint16_t>(port));
    auto echo = Message::create(MSG_ECHO, 0);
    client.send(*echo);
    EXPECT_TRUE(client.receiveType(MSG_ECHO_REPLY));
    EXPECT_EQ(connectionList().size(), 1u);

    // The stop refuses the client still in its handshake.
    listener.stop(true);
    EXPECT_TRUE(silent.waitClosed());
    EXPECT_EQ(connectionList().size(), 1u);
    // Other tests in this program may have used ids before: ask the list.
    const std::uint16_t id = connectionList().withLock([](auto& connections) { return connections.front()->id; });
    removeConnection(id, "test over");
    EXPECT_TRUE(client.waitClosed());
}

// The threads of this process.
std::set<pid_t> tasks()
{
    std::set<pid_t> ids;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (const dirent* entry = readdir(dir)) {
            if (entry->d_name[0] != '.')
                ids.insert(static_cast<pid_t>(std::stol(entry->d_name)));
        }
        closedir(dir);
    }
    return ids;
}

// The one thread that started since `before`; 0 when not exactly one did.
pid_t startedSince(const std::set<pid_t>& before)
{
    pid_t started = 0;
    for (const pid_t id : tasks()) {
        if (!before.contains(id)) {
            if (started != 0)
                return 0;
            started = id;
        }
    }
    return started;
}

// The processor time the thread has used, in clock ticks (user and system).
long cpuTicks(pid_t thread)
{
    const auto stat = readFileIfExists("/proc/self/task/" + std::to_string(thread) + "/stat");
    if (!stat)
        return 0;
    // The name in parentheses may hold spaces; the fields after it do not.
    std::istringstream fields(stat->substr(stat->rfind(')') + 2));
    std::string field;
    long user = 0;
    long system = 0;
    for (int index = 3; fields >> field && index <= 15; ++index) {
        if (index == 14)
            user = std::stol(field);
        else if (index == 15)
            system = std::stol(field);
    }
    return user + system;
}

// A stop whose wake byte comes only after the accept thread has noticed the
// stop flag by itself and ended, which the order of flag and byte allows.
class LateWakeListener : public TcpListenerService {
public:
    pid_t acceptThread = 0;

protected:
    void wake() override
    {
        const pid_t thread = acceptThread;
        EXPECT_TRUE(waitUntil([&] { return !tasks().contains(thread); }));
        TcpListenerService::wake();
    }
};

TEST_F(TcpListener, AWakeLeftByTheLastStopDoesNotKeepTheNextRunBusy)
{
    // ThreadSanitizer starts a thread of its own with the process's first
    // new thread: that one comes and goes here, before the count begins.
    std::thread([] {}).join();
    LateWakeListener listener;
    std::uint32_t port = 0;
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        const auto before = tasks();
        ASSERT_TRUE(listener.init(&port));
        listener.start();
        listener.acceptThread = startedSince(before);
        ASSERT_NE(listener.acceptThread, 0);
        if (run == 0)
            listener.stop(true);
    }

    // Idle, the accept thread waits; had it found the byte, every wait
    // would end at once and it would use a whole processor. Two seconds
    // cover its one-second waits twice; a quarter of a second of processor
    // time is far more than waiting needs, and far less than a busy loop
    // gets in that time even from a loaded machine.
    const long ticksPerSecond = sysconf(_SC_CLK_TCK);
    const long start = cpuTicks(listener.acceptThread);
    EXPECT_FALSE(waitUntil([&] { return cpuTicks(listener.acceptThread) - start > ticksPerSecond / 4; },
                           std::chrono::seconds(2)))
        << cpuTicks(listener.acceptThread) - start << " ticks";

    // And it still takes clients in.
    ProtocolClient client("127.0.0.1", static_cast<std::uint16_t>(port));
    auto echo = Message::create(MSG_ECHO, 0);
    client.send(*echo);
    EXPECT_TRUE(client.receiveType(MSG_ECHO_REPLY));
    listener.stop(true);
    ASSERT_EQ(connectionList().size(), 1u);
    const std::uint16_t id = connectionList().withLock([](auto& connections) { return connections.front()->id; });
    removeConnection(id, "test over");
    EXPECT_TRUE(client.waitClosed());
}

} // namespace
