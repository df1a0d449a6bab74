// The hello and server-information messages, in process, on a listed
// connection record without threads.
#include "foundation/base58.h"
#include "foundation/process_state.h"
#include "foundation/property_store.h"
#include "net/client_id_map.h"
#include "net/connection.h"
#include "net/hello.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// Fixture holding one listed connection, id 1, with known client fields, plus a server serial and
// a client id map. All of this is process-wide state, which TearDown resets so tests cannot see
// each other's settings.
class Hello : public testing::Test {
protected:
    void SetUp() override
    {
        auto connection = std::make_unique<Connection>();
        connection->id = 1;
        connection->clientId = "before";
        connection->clientHostName = "before-host";
        connection->clientVersion = {1, 2, 3};
        connectionList().push(std::move(connection));
        setServerSerial("SERIAL-1");
        // The map is read as pairs: alpha to beta and gamma to delta, with the empty entry between
        // them skipped, as the tests below expect.
        propertyStore().setProperty("ClientIdMap", "alpha,beta,,gamma,delta");
        loadClientIdMap();
    }
    void TearDown() override
    {
        connectionList().clear();
        clearClientIdMap();
        // Removes every property that any test here sets, whether or not the current test set it.
        for (const char* key : {"ClientIdMap", "ServerName", "DisableRendalo", "Rendalo", "RendaloId", "RendaloPin"})
            propertyStore().removeProperty(key);
    }

    // Sends a hello whose payload is `length` bytes and returns what the
    // connection then holds, and its reply.
    std::unique_ptr<Message> hello(std::size_t length, const std::string& id = "ALPHA")
    {
        // Payload layout as filled here: the client id at 0, up to 64 bytes; the host name at 64
        // once the payload reaches 128 bytes; and three version bytes at 128 to 130 once it
        // reaches 131.
        auto message = Message::create(MSG_HELLO, static_cast<std::uint32_t>(length));
        auto payload = message->payload();
        std::memcpy(payload.data(), id.data(), std::min(id.size(), length));
        if (length >= 128)
            std::memcpy(payload.data() + 64, "new-host", 8);
        if (length >= 131) {
            payload[128] = 5;
            payload[129] = 5;
            payload[130] = 8;
        }
        handleHello(1, *message);
        std::unique_ptr<Message> reply;
        withConnection(1, [&](Connection& c) {
            // The handler queues its reply on the connection's transmitter rather than sending it,
            // so the reply is taken from that queue.
            reply = c.transmitter->takeQueued();
        });
        return reply;
    }

    // Copies only the three client fields inside withConnection, so the assertions never hold the
    // live record.
    Connection copy()
    {
        Connection out;
        withConnection(1, [&](Connection& c) {
            out.clientId = c.clientId;
            out.clientHostName = c.clientHostName;
            out.clientVersion = c.clientVersion;
        });
        return out;
    }
};

TEST_F(Hello, EachFieldIsTakenOnlyWhenThePayloadCarriesIt)
{
    ASSERT_TRUE(hello(10));  // too short for anything, answered all the same
    EXPECT_EQ(copy().clientId, "before");

    ASSERT_TRUE(hello(64));
    EXPECT_EQ(copy().clientId, "beta");  // mapped, ignoring case
    EXPECT_EQ(copy().clientHostName, "before-host");

    // 130 bytes carry the host but stop one byte short of the version, so the major version stays
    // at the 1 set up.
    ASSERT_TRUE(hello(130, "unmapped"));
    EXPECT_EQ(copy().clientId, "unmapped");
    EXPECT_EQ(copy().clientHostName, "new-host");
    EXPECT_EQ(copy().clientVersion.major, 1);

    ASSERT_TRUE(hello(131, "gamma"));
    EXPECT_EQ(copy().clientId, "delta");  // the empty field between commas is skipped
    EXPECT_TRUE(copy().clientVersion.atLeast558());

    // A 64-byte id with no NUL is kept as its first 63 characters.
    ASSERT_TRUE(hello(131, std::string(64, 'x')));
    EXPECT_EQ(copy().clientId, std::string(63, 'x'));
}

TEST_F(Hello, ServerInformationIgnoresDisableRendalo)
{
    propertyStore().setProperty("ServerName", "Name $SERIAL$");
    propertyStore().setProperty("DisableRendalo", "1");
    propertyStore().setProperty("Rendalo", "1");
    propertyStore().setProperty("RendaloPin", base58Encode(std::vector<std::uint8_t>{1, 2, 3, 4}));
    // The server info payload is 192 bytes. It holds the name with $SERIAL$ replaced at 0, the
    // serial at 128, two flags at 169 and 170 that are still 1 despite DisableRendalo, and the
    // four pin bytes at 187.
    auto info = buildServerInfoMessage();
    ASSERT_EQ(info->payloadLength(), 192u);
    EXPECT_EQ(info->tag1(), 0u);
    EXPECT_EQ(info->payloadText(0, 127), "Name SERIAL-1");
    EXPECT_EQ(info->payloadText(128, 37), "SERIAL-1");
    const auto p = info->payload();
    EXPECT_EQ(p[169], 1);
    EXPECT_EQ(p[170], 1);
    EXPECT_EQ(std::vector<std::uint8_t>(p.begin() + 187, p.begin() + 191), (std::vector<std::uint8_t>{1, 2, 3, 4}));

    auto reply = hello(131);
    ASSERT_TRUE(reply);
    // In the hello reply, by contrast, DisableRendalo leaves the relay bytes 700 to 722 all zero.
    for (std::size_t i = 700; i <= 722; ++i)
        EXPECT_EQ(reply->payload()[i], 0) << i;
}

TEST_F(Hello, TheNoticeCarriesItsCodeWithItsNul)
{
    sendNotice(1, "INSUFFICIENT_PERMISSIONS_MSG");
    std::unique_ptr<Message> notice;
    withConnection(1, [&](Connection& c) { notice = c.transmitter->takeQueued(); });
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->type(), MSG_NOTICE);
    // The 28 characters of the code plus the terminating NUL make 29.
    EXPECT_EQ(notice->payloadLength(), 29u);
    EXPECT_EQ(notice->payloadText(0, 64), "INSUFFICIENT_PERMISSIONS_MSG");
    EXPECT_EQ(notice->payload()[28], 0);
}

} // namespace
