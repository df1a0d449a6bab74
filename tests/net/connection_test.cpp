// Connection-list logic in process, with records that have no threads.
#include "net/connection.h"
#include "usb/device_records.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

class ConnectionList : public testing::Test {
protected:
    void TearDown() override
    {
        connectionList().clear();
        bindingsList().clear();
    }

    // Lists a connection record without a transport or threads.
    void list(std::uint16_t id, ClientVersion version = {})
    {
        auto connection = std::make_unique<Connection>();
        connection->id = id;
        connection->clientVersion = version;
        connectionList().push(std::move(connection));
    }

    std::size_t queued(std::uint16_t id)
    {
        std::size_t count = 0;
        withConnection(id, [&](Connection& c) { count = c.transmitter->queuedCount(); });
        return count;
    }
};

TEST_F(ConnectionList, IdsRunToTheEndAndWrapPastZeroAndIdsInUse)
{
    std::uint16_t previous = nextConnectionId();
    for (int i = 0; i < 70000; ++i) {
        const std::uint16_t id = nextConnectionId();
        ASSERT_NE(id, 0);
        ASSERT_EQ(id, previous == 65535 ? 1 : previous + 1);
        previous = id;
    }
    // A long-lived client's id is skipped when the counter comes round.
    const std::uint16_t taken = static_cast<std::uint16_t>(previous + 1 == 0 ? 1 : previous + 1);
    list(taken);
    EXPECT_EQ(nextConnectionId(), taken == 65535 ? 1 : taken + 1);
}

// Ids a connection or a binding still holds when the counter comes round
// again: binding ids come from the same counter (the network layer's
// nextBindingId), and a binding may outlive many wraps of a busy server.
struct HeldIdsCase {
    const char* name;
    std::uint16_t last;  // the counter's last id
    std::vector<std::uint16_t> connections;
    std::vector<std::uint16_t> bindings;
    std::vector<std::uint16_t> expected;  // the next ids, in turn
};

TEST_F(ConnectionList, IdsHeldByConnectionsAndBindingsAreSkipped)
{
    const HeldIdsCase cases[] = {
        {"nothing held", 10, {}, {}, {11, 12}},
        {"a connection's id", 10, {11}, {}, {12, 13}},
        {"a binding's id", 10, {}, {11}, {12, 13}},
        {"a run of both", 10, {11, 13}, {12, 14}, {15, 16}},
        {"binding held at the wrap", 65534, {}, {65535, 1}, {2, 3}},
        {"both held across the wrap", 65533, {65534, 2}, {1, 3}, {65535, 4}},
    };
    for (const HeldIdsCase& c : cases) {
        SCOPED_TRACE(c.name);
        connectionList().clear();
        bindingsList().clear();
        for (const std::uint16_t id : c.connections)
            list(id);
        for (const std::uint16_t id : c.bindings) {
            auto binding = std::make_unique<Binding>();
            binding->bindingId = id;
            binding->connectionId = 65000;
            bindingsList().push(std::move(binding));
        }
        setConnectionIdCounter(c.last);
        for (const std::uint16_t id : c.expected)
            EXPECT_EQ(nextConnectionId(), id);
    }
}

TEST_F(ConnectionList, BroadcastsReachTheirClients)
{
    list(1, {5, 5, 8});
    list(2, {6, 0, 0});
    list(3, {5, 5, 7});
    list(4, {5, 4, 9});
    list(5, {});
    broadcastMessageToNewClients(Message::create(MSG_SERVER_INFO, 0));
    EXPECT_EQ(queued(1), 1u);
    EXPECT_EQ(queued(2), 1u);
    EXPECT_EQ(queued(3), 0u);
    EXPECT_EQ(queued(4), 0u);
    EXPECT_EQ(queued(5), 0u);
    broadcastMessage(Message::create(MSG_SERVER_INFO, 0));
    for (std::uint16_t id = 1; id <= 5; ++id)
        EXPECT_EQ(queued(id), id <= 2 ? 2u : 1u) << id;
    sendMessage(9, Message::create(MSG_ECHO_REPLY, 0));  // nobody: dropped
    sendMessage(3, Message::create(MSG_ECHO_REPLY, 0));
    EXPECT_EQ(queued(3), 2u);
}

} // namespace
