// Connection-list logic in process, with records that have no threads.
#include "net/connection.h"

#include <gtest/gtest.h>

namespace {

class ConnectionList : public testing::Test {
protected:
    void TearDown() override { connectionList().clear(); }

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
