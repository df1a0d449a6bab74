// The TLS transport on one end of a socket pair, with the test client on the
// other: reads and writes on two threads, sends that the socket takes only
// in part, the stop; and the parsing of reverse-client lists.
#include "net/reverse_connector.h"
#include "net/tls_transport.h"
#include "support/protocol_client.h"
#include "support/temp_dir.h"
#include "support/test_certs.h"
#include "support/tls_client.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <future>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

class TlsPair : public testing::Test {
protected:
    void SetUp() override
    {
        NetworkSettings settings;
        settings.sslCertPath = testCertificates().serverFile;
        config = TlsServerConfig::load(settings);
        ASSERT_TRUE(config);
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        // Small buffers, so that a large send is taken only in part.
        const int size = 16 * 1024;
        for (int fd : fds)
            setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        server = std::make_unique<TlsTransport>(fds[0], config, TlsTransport::Origin::Accepted);
        auto handshake = std::async(std::launch::async, [&] { return server->prepare(Clock::now() + 10s); });
        client = tlsClientStream(fds[1]);
        ASSERT_EQ(handshake.get(), Transport::Readiness::Ready);
        EXPECT_EQ(server->describe(), "(TCP SSL with no Client Certificate)");
    }

    // Sends data from the offset on through the server's send; false when
    // a send fails.
    bool sendRest(const std::vector<std::uint8_t>& data, std::size_t sent)
    {
        while (sent < data.size()) {
            const long n = server->send(data.data() + sent, data.size() - sent, false);
            if (n <= 0)
                return false;
            sent += static_cast<std::size_t>(n);
        }
        return true;
    }

    void TearDown() override
    {
        if (server) {
            server->shutdown();
            server->close();
        }
    }

    // Reads exactly size bytes through the client.
    std::vector<std::uint8_t> clientRead(std::size_t size)
    {
        std::vector<std::uint8_t> bytes(size);
        std::size_t got = 0;
        while (got < size) {
            const long n = client->receive(bytes.data() + got, size - got, Clock::now() + 10s);
            if (n <= 0)
                break;
            got += static_cast<std::size_t>(n);
        }
        bytes.resize(got);
        return bytes;
    }

    std::shared_ptr<const TlsServerConfig> config;
    std::unique_ptr<TlsTransport> server;
    std::unique_ptr<ClientStream> client;
};

TEST_F(TlsPair, AWaitingReadHoldsUpNoWrite)
{
    std::uint8_t buffer[64];
    auto reading = std::async(std::launch::async, [&] { return server->receiveSome(buffer, sizeof buffer); });
    // The read waits for the client, which first takes a megabyte.
    const auto data = randomBytes(1 << 20, 1);
    auto writing = std::async(std::launch::async, [&] { return sendRest(data, 0); });
    EXPECT_EQ(clientRead(data.size()), data);
    EXPECT_TRUE(writing.get());
    const std::uint8_t hello[] = {1, 2, 3};
    ASSERT_TRUE(client->sendAll(hello));
    EXPECT_EQ(reading.get(), 3);
    EXPECT_EQ(std::vector<std::uint8_t>(buffer, buffer + 3), std::vector<std::uint8_t>(hello, hello + 3));
}

TEST_F(TlsPair, WhatSendNowLeavesIsFinishedBySend)
{
    const auto data = randomBytes(200'000, 2);
    // Nobody reads yet: the socket takes a few records at most.
    const long now = server->sendNow(data.data(), data.size());
    ASSERT_GE(now, 0);
    ASSERT_LT(static_cast<std::size_t>(now), data.size());
    auto writing = std::async(std::launch::async, [&] { return sendRest(data, static_cast<std::size_t>(now)); });
    EXPECT_EQ(clientRead(data.size()), data);
    EXPECT_TRUE(writing.get());
}

TEST_F(TlsPair, AShutdownEndsAWaitingRead)
{
    std::uint8_t buffer[16];
    auto reading = std::async(std::launch::async, [&] { return server->receiveSome(buffer, sizeof buffer); });
    EXPECT_EQ(reading.wait_for(200ms), std::future_status::timeout);
    server->shutdown();
    EXPECT_EQ(reading.get(), 0);
    // The client was told goodbye.
    std::uint8_t byte;
    EXPECT_EQ(client->receive(&byte, 1, Clock::now() + 10s), 0);
}

TEST(ReverseClients, ListsSplitIntoItemsWithTheirPorts)
{
    struct Case {
        const char* list;
        std::vector<std::pair<std::string, std::string>> items;
    };
    const Case cases[] = {
        {"10.0.0.5,10.0.0.6:9000", {{"10.0.0.5", "7573"}, {"10.0.0.6", "9000"}}},
        {",,10.0.0.1,,", {{"10.0.0.1", "7573"}}},
        {"", {}},
        {"::1", {{":", "1"}}},
        {"::1:7573", {{"::1", "7573"}}},
        {"client.example:7000", {{"client.example", "7000"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.list);
        std::vector<std::pair<std::string, std::string>> items;
        for (const ReverseClient& item : parseReverseClients(c.list, "7573"))
            items.emplace_back(item.host, item.port);
        EXPECT_EQ(items, c.items);
    }
}

TEST(ReverseClients, EndpointsMatchOnAddressAndPortOnly)
{
    const auto v4 = [](const char* address, std::uint16_t port) {
        sockaddr_storage s{};
        auto& in = reinterpret_cast<sockaddr_in&>(s);
        in.sin_family = AF_INET;
        in.sin_port = htons(port);
        inet_pton(AF_INET, address, &in.sin_addr);
        return s;
    };
    EXPECT_TRUE(sameEndpoint(v4("10.0.0.1", 7573), v4("10.0.0.1", 7573)));
    EXPECT_FALSE(sameEndpoint(v4("10.0.0.1", 7573), v4("10.0.0.11", 7573)));
    EXPECT_FALSE(sameEndpoint(v4("10.0.0.1", 7573), v4("10.0.0.1", 7574)));
}

TEST(TlsDescription, TheCertificateTextIsLeftOutWhenTheLineWouldNotFit)
{
    EXPECT_EQ(describeTlsPeer("Reverse TCP SSL", std::nullopt), "(Reverse TCP SSL with no Client Certificate)");
    EXPECT_EQ(describeTlsPeer("TCP SSL", "cert text"), "(TCP SSL with Client Certificate:cert text)");
    const std::string opening = "(TCP SSL with Client Certificate:";
    const std::string fits(1024 - opening.size() - 2, 'x');
    EXPECT_EQ(describeTlsPeer("TCP SSL", fits).size(), 1023u);
    EXPECT_EQ(describeTlsPeer("TCP SSL", fits + "x"), opening + ")");
}

} // namespace
