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
#include <mutex>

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

} // namespace
