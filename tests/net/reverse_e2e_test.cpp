// The real server connecting out to clients that listen on loopback, plain
// and over TLS: the client speaks first once the server has dialled it.
#include "support/protocol_client.h"
#include "support/server_process.h"
#include "support/silent_name_server.h"
#include "support/temp_dir.h"
#include "support/test_certs.h"
#include "support/tls_client.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <map>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <thread>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// A client waiting for the server to connect: a listening socket on a
// loopback address.
class ReverseClientListener {
public:
    explicit ReverseClientListener(const std::string& address, std::uint16_t port = 0, int backlog = 8)
    {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(port);
        inet_pton(AF_INET, address.c_str(), &local.sin_addr);
        socklen_t length = sizeof local;
        if (bind(fd_, reinterpret_cast<sockaddr*>(&local), length) != 0 || listen(fd_, backlog) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length) != 0)
            throw std::runtime_error("cannot listen on " + address);
        port_ = ntohs(local.sin_port);
    }
    ~ReverseClientListener() { close(fd_); }

    std::uint16_t port() const { return port_; }

    // The server's connection, or -1 when none came within the time.
    int accept(std::chrono::milliseconds timeout)
    {
        pollfd wait{fd_, POLLIN, 0};
        if (poll(&wait, 1, static_cast<int>(timeout.count())) <= 0)
            return -1;
        return accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

std::size_t occurrences(const std::string& text, const std::string& part)
{
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

class Reverse : public testing::Test {
protected:
    void SetUp() override
    {
        if (!runningAsRoot())
            GTEST_SKIP() << "the server runs headless only as root";
    }
};

TEST_F(Reverse, ListedClientsAreDialledOnceEachAndSpeakFirst)
{
    // Same port on three loopback addresses: 127.0.0.1 must not pass for
    // 127.0.0.11, and the item without a port takes ReverseClientsPort.
    ReverseClientListener first("127.0.0.1");
    const std::string port = std::to_string(first.port());
    ReverseClientListener second("127.0.0.11", first.port());
    ReverseClientListener third("127.0.0.12", first.port());
    ServerProcess server({.settings = {
                              {"ReverseClients", "127.0.0.1:" + port + ",127.0.0.11:" + port +
                                                     ",,no-such-host.invalid:5,127.0.0.12"},
                              {"ReverseClientsPort", port},
                              {"ReverseClientsRetryPeriod", "1"},
                          }});
    ASSERT_NE(server.port(), 0) << server.log();
    std::vector<std::unique_ptr<ProtocolClient>> clients;
    for (ReverseClientListener* listener : {&first, &second, &third}) {
        const int fd = listener->accept(20s);
        ASSERT_GE(fd, 0) << server.log();
        clients.push_back(std::make_unique<ProtocolClient>(fd));
        EXPECT_TRUE(clients.back()->sayHello()) << server.log();
    }
    EXPECT_TRUE(server.waitForLog("127.0.0.11 connected as connection 2 (Reverse TCP)")) << server.log();
    EXPECT_TRUE(server.waitForLog("127.0.0.12 connected as connection 3 (Reverse TCP)")) << server.log();
    EXPECT_TRUE(server.waitForLog("calling getaddrinfo for reverse client no-such-host.invalid:5")) << server.log();
    // Passes go on every second; the connected clients are skipped.
    EXPECT_TRUE(waitUntil([&] { return occurrences(server.log(), "reverse client no-such-host.invalid:5") >= 3; }, 20s));
    for (ReverseClientListener* listener : {&first, &second, &third})
        EXPECT_LT(listener->accept(2s), 0);
    EXPECT_EQ(server.stop(), 0);
}

TEST_F(Reverse, AClientIsDialledAgainAfterItsConnectionWasRemoved)
{
    ReverseClientListener listener("127.0.0.1");
    ServerProcess server({.settings = {
                              {"ReverseClients", "127.0.0.1:" + std::to_string(listener.port())},
                              {"ReverseClientsRetryPeriod", "256"},  // a remainder of 0: still a pause
                              {"PingTimeout", "2"},
                          }});
    ASSERT_NE(server.port(), 0) << server.log();
    const int fd = listener.accept(20s);
    ASSERT_GE(fd, 0) << server.log();
    close(fd);
    EXPECT_TRUE(server.waitForLog("Connection 1 successfully removed", 20s)) << server.log();
    const int again = listener.accept(20s);
    EXPECT_GE(again, 0) << server.log();
    if (again >= 0)
        close(again);
    EXPECT_EQ(server.stop(), 0);
}

TEST_F(Reverse, AClientThatDoesNotAnswerIsGivenUpForThatPass)
{
    // A listener whose queue is full drops the server's SYNs: its connect
    // never finishes, and the item after it must still be reached.
    ReverseClientListener deaf("127.0.0.1", 0, 0);
    std::vector<int> fillers;
    for (int i = 0; i < 3; ++i) {
        // Without waiting: once the queue is full, these wait as well.
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(deaf.port());
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
        fillers.push_back(fd);
    }
    std::this_thread::sleep_for(200ms);
    ReverseClientListener listener("127.0.0.1");
    ServerProcess server({.settings = {
                              {"ReverseClients", "127.0.0.1:" + std::to_string(deaf.port()) + ",127.0.0.1:" +
                                                     std::to_string(listener.port())},
                          }});
    ASSERT_NE(server.port(), 0) << server.log();
    const auto started = std::chrono::steady_clock::now();
    const int fd = listener.accept(30s);
    EXPECT_GE(fd, 0) << server.log();
    EXPECT_GE(std::chrono::steady_clock::now() - started, 3s);
    if (fd >= 0)
        close(fd);
    for (int filler : fillers)
        close(filler);
    EXPECT_EQ(server.stop(), 0);
}

TEST_F(Reverse, OverTlsTheServerIsTheTlsServer)
{
    const TestCertificates& certs = testCertificates();
    ReverseClientListener tlsClient("127.0.0.1");
    ReverseClientListener plainClient("127.0.0.1");
    ServerProcess server({.settings = {
                              {"SSLCert", certs.serverFile},
                              {"SSLCAFile", certs.caFile},
                              {"SSLPort", "0"},
                              {"SSLReverseClients", "127.0.0.1"},
                              {"SSLReverseClientsPort", std::to_string(tlsClient.port())},
                              // Not read over TLS.
                              {"ReverseClients", "127.0.0.1:" + std::to_string(plainClient.port())},
                              {"ReverseClientsRetryPeriod", "1"},
                          }});
    ASSERT_NE(server.port(), 0) << server.log();
    const int fd = tlsClient.accept(20s);
    ASSERT_GE(fd, 0) << server.log();
    ProtocolClient client(tlsClientStream(fd, {certs.goodClient.certificate, certs.goodClient.key}));
    EXPECT_TRUE(client.sayHello()) << server.log();
    EXPECT_TRUE(server.waitForLog("127.0.0.1 connected as connection 1 (Reverse TCP SSL with Client Certificate:"))
        << server.log();
    EXPECT_LT(plainClient.accept(3s), 0);
    EXPECT_EQ(server.stop(), 0);
}

// The connector, plain and over TLS, waiting for its client's name from a
// name server that never answers (see support/silent_name_server.h): a
// stop that waited for the lookup would take minutes.
TEST_F(Reverse, AStopDoesNotWaitForANameServerThatNeverAnswers)
{
    const TestCertificates& certs = testCertificates();
    struct Case {
        const char* name;
        std::map<std::string, std::string> settings;
    };
    const Case cases[] = {
        {"plain", {{"ReverseClients", "plain.silent-name-server.test"}}},
        {"TLS",
         {{"SSLCert", certs.serverFile},
          {"SSLCAFile", certs.caFile},
          {"SSLPort", "0"},
          {"SSLReverseClients", "tls.silent-name-server.test"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SilentNameServer nameServer;
        ServerProcess server({.settings = c.settings, .resolvConf = nameServer.resolvConf()});
        ASSERT_NE(server.port(), 0) << server.log();
        ASSERT_TRUE(nameServer.waitForQuery(60s)) << "the client's name was never looked up: " << server.log();

        // Generous for a loaded machine, and far short of the resolver's wait.
        const std::optional<double> stopping = server.stopCleanlyWithin(60);
        ASSERT_TRUE(stopping) << server.log();
        // The stop's length, for a look at a run's results; not an assertion.
        RecordProperty(std::string("stop_seconds_") + c.name, std::to_string(*stopping));
        EXPECT_EQ(server.log().find("calling getaddrinfo"), std::string::npos) << server.log();
    }
}

} // namespace
