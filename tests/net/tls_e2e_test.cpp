// The real server with SSLCert set: clients over TLS, client certificates
// against the CA and CRL, the material's failures, and clients that never
// finish (or never start) their handshake.
#include "net/layout_devices.h"
#include "net/layout_transfers.h"
#include "support/protocol_client.h"
#include "support/server_process.h"
#include "support/temp_dir.h"
#include "support/test_certs.h"
#include "support/tls_client.h"

#include <gtest/gtest.h>

#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

// The loopback board's locationID as a number; bulk() addresses every transfer to it, and
// 0x14100000 is 336592896, the address the server logs once it finds the board.
constexpr std::uint32_t kLoopback = 0x14100000;
const std::string kLoopbackJson =
    R"({"locationID": "0x14100000", "vendorId": "0x1209", "productId": "0x7002", "bcdDevice": "0x0100", "speed": "high", "product": "Loopback Board", "serial": "LB-0001", "model": "loopback"})";

// Each test gets its own TempDir holding a simulated bus file, and start() points every server it
// launches at that file through TLUSBD_SIM_BUS.
class Tls : public testing::Test {
protected:
    void SetUp() override
    {
        if (!runningAsRoot())
            GTEST_SKIP() << "the server runs headless only as root";
        certs = &testCertificates();
        // The board is on the bus from the start, so a server finds it without any plug command;
        // tests that bind it first wait for its "at address" line.
        writeFile(dir / "bus.json", "{\"devices\": [" + kLoopbackJson + "]}");
    }

    // A TLS server with the settings on top of SSLCert and SSLPort 0.
    std::unique_ptr<ServerProcess> start(std::map<std::string, std::string> settings = {}, bool wait = true)
    {
        // emplace leaves a key the caller already set, so a caller's SSLCert or SSLPort wins over
        // these defaults; with SSLPort 0 the listening port is read back through port().
        settings.emplace("SSLCert", certs->serverFile);
        settings.emplace("SSLPort", "0");
        // Callers pass wait false for starts that are expected to end with an exit code instead of
        // listening.
        return std::make_unique<ServerProcess>(ServerOptions{
            .settings = settings,
            .env = {{"TLUSBD_SIM_BUS", dir / "bus.json"}},
            .waitForListening = wait});
    }

    // Whether the client gets through its handshake and a hello reply.
    bool served(const ServerProcess& server, const TlsClientOptions& options)
    {
        // A failed connect or handshake throws, and it counts as not served, so a refused client
        // yields false rather than failing the test.
        try {
            auto client = connectTls("127.0.0.1", server.port(), options);
            return client->sayHello() != nullptr;
        } catch (const std::exception&) {
            return false;
        }
    }

    TempDir dir;
    const TestCertificates* certs = nullptr;
};

// Endpoint 0x01 is an OUT endpoint carrying `out` as its data; 0x81, with bit 7 set, is IN and
// goes with an empty buffer and the length to read.
std::unique_ptr<Message> bulk(std::uint8_t endpoint, std::uint32_t length, const std::vector<std::uint8_t>& out)
{
    auto message = layout::BulkTransferRequest{endpoint, length, out}.encode(MSG_BULK_TRANSFER, 0);
    message->setDeviceAddress(kLoopback);
    return message;
}

TEST_F(Tls, AClientSpeaksTheWholeProtocolOverTls)
{
    auto server = start();
    ASSERT_NE(server->port(), 0) << server->log();
    EXPECT_TRUE(server->waitForLog("Using SSL Server certificate at " + certs->serverFile));
    EXPECT_TRUE(server->waitForLog("Listening on 127.0.0.1 at TCP SSL port " + std::to_string(server->port()) + " \n"))
        << server->log();
    // The bind below needs the board to be known, so the test waits for its discovery line first.
    ASSERT_TRUE(server->waitForLog("at address 336592896")) << server->log();

    auto client = connectTls("127.0.0.1", server->port());
    // The default options present no client certificate, so the connection line says so.
    EXPECT_TRUE(server->waitForLog("127.0.0.1 connected as connection 1 (TCP SSL with no Client Certificate)"));
    ASSERT_TRUE(client->sayHello());
    client->send(*Message::create(MSG_LIST_DEVICES, 0));
    EXPECT_TRUE(client->receiveType(MSG_DEVICE_INFO));
    ASSERT_TRUE(client->bindAndConfigure(kLoopback)) << server->log();

    // Small and large, plain and compressed: whole records, many records,
    // and frames that the server's transmitter hands over in parts.
    for (const std::size_t size : {std::size_t{64}, std::size_t{70'000}, std::size_t{1u << 20}}) {
        for (const bool compress : {false, true}) {
            SCOPED_TRACE(testing::Message() << size << " bytes, compressed " << compress);
            const auto data = randomBytes(size, static_cast<unsigned>(size));
            // Each size is written out and then read back from the loopback board; the second flag
            // sends the request compressed.
            client->send(*bulk(0x01, static_cast<std::uint32_t>(size), data), compress);
            auto written = client->receiveType(MSG_BULK_TRANSFER_REPLY, 30s);
            ASSERT_TRUE(written) << server->log();
            client->send(*bulk(0x81, static_cast<std::uint32_t>(size), {}), compress);
            auto read = client->receiveType(MSG_BULK_TRANSFER_REPLY, 30s);
            ASSERT_TRUE(read) << server->log();
            const auto reply = layout::BulkTransferReply::decode(read->payload());
            ASSERT_TRUE(reply);
            // The read's status is its byte count, so for the 1u << 20 case it must be 1048576,
            // and the data must match what was written.
            ASSERT_EQ(reply->status, static_cast<std::int32_t>(size));
            EXPECT_TRUE(std::equal(data.begin(), data.end(), reply->data.begin()));
        }
    }
    EXPECT_EQ(server->stop(), 0);
    EXPECT_TRUE(client->waitClosed());
}

TEST_F(Tls, WithoutAnInterfaceItListensDualStackWithoutBeingAsked)
{
    // A free port of the test's own namespace, which has loopback only.
    const int probe = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A zeroed address means any address and port 0, so bind takes a free port in the namespace.
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr*>(&address), length), 0);
    // getsockname reads back the port the kernel chose, which is then handed to the server once
    // the probe is closed.
    getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
    close(probe);
    const std::string port = std::to_string(ntohs(address.sin6_port));

    // SSLPort given here stays, because start() only adds its "0" when the key is absent; the
    // empty NetworkInterface makes the server listen on every interface.
    auto server = start({{"NetworkInterface", ""}, {"SSLPort", port}});
    EXPECT_TRUE(server->waitForLog("Listening on all network interfaces at TCP SSL port " + port + " (IPv6 dual-stack)"))
        << server->log();
    // The TLS client reaches the dual-stack socket over IPv4 at 127.0.0.1.
    EXPECT_TRUE(served(*server, {})) << server->log();
    EXPECT_TRUE(server->waitForLog("127.0.0.1 connected as connection 1 (TCP SSL with no Client Certificate)"));
    EXPECT_EQ(server->stop(), 0);
}

TEST_F(Tls, APlainOrOldClientOnTheTlsPortFailsItsHandshakeAndOthersGoOn)
{
    auto server = start();
    ASSERT_NE(server->port(), 0) << server->log();
    // An unencrypted hello on the TLS port cannot complete a handshake, so the server drops the
    // socket.
    ProtocolClient plain("127.0.0.1", server->port());
    plain.send(*ProtocolClient::hello("plain", "plain-host"));
    EXPECT_TRUE(plain.waitClosed(15s));
    EXPECT_TRUE(server->waitForLog("during SSL handshake, SSL - "));
    // A failed handshake is never given a connection number, which is why the next good client is
    // connection 1.
    EXPECT_EQ(server->log().find("connected as connection"), std::string::npos);
    EXPECT_TRUE(served(*server, {})) << server->log();
    // That client closed without a goodbye: closed all the same.
    EXPECT_TRUE(server->waitForLog("Connection 1 remotely disconnected gracefully")) << server->log();
    // Nothing older than TLS 1.2.
    EXPECT_FALSE(served(*server, {.tls11Only = true}));
    EXPECT_EQ(server->stop(), 0);
}

TEST_F(Tls, ClientCertificatesAreCheckedAgainstTheCaAndItsCrl)
{
    struct Case {
        const char* what;
        std::string useClientCerts;
        bool withCa;
        const TestCertificates::Client* client;
        bool accepted;
        std::string described;  // what the connection line says, when accepted
    };
    // A Client left default, standing for a client that presents no certificate.
    const TestCertificates::Client none;
    const std::vector<Case> cases = {
        {"optional, none", "0", true, &none, true, "(TCP SSL with no Client Certificate)"},
        {"optional, good", "0", true, &certs->goodClient, true, "(TCP SSL with Client Certificate:"},
        {"optional, revoked", "0", true, &certs->revokedClient, false, ""},
        {"optional, stranger", "0", true, &certs->strangerClient, false, ""},
        {"required, none", "1", true, &none, false, ""},
        {"required, good", "1", true, &certs->goodClient, true, "(TCP SSL with Client Certificate:"},
        {"required, revoked", "1", true, &certs->revokedClient, false, ""},
        // Without a CA nothing could be checked: no certificate is asked
        // for, and a required one can never pass.
        {"no CA, optional, stranger", "0", false, &certs->strangerClient, true, "(TCP SSL with no Client Certificate)"},
        {"no CA, required, good", "1", false, &certs->goodClient, false, ""},
    };
    // Cases with the same (SSLUseClientCerts, CA) pair share one server, so the nine cases start
    // four servers.
    std::map<std::pair<std::string, bool>, std::unique_ptr<ServerProcess>> servers;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto& server = servers[{c.useClientCerts, c.withCa}];
        if (!server) {
            std::map<std::string, std::string> settings = {{"SSLUseClientCerts", c.useClientCerts}};
            if (c.withCa) {
                settings["SSLCAFile"] = certs->caFile;
                settings["SSLCRLFile"] = certs->crlFile;
            }
            server = start(settings);
            ASSERT_NE(server->port(), 0) << server->log();
        }
        // Only the log written after this point belongs to this attempt, so the connection line is
        // searched in that tail.
        const std::size_t logged = server->log().size();
        EXPECT_EQ(served(*server, {c.client->certificate, c.client->key}), c.accepted) << server->log();
        const std::string line = server->log().substr(logged);
        if (c.accepted) {
            EXPECT_NE(line.find(c.described), std::string::npos) << line;
            if (c.client == &certs->goodClient) {
                EXPECT_NE(line.find("CN=good-client"), std::string::npos) << line;
            }
        } else {
            // A refused client shows up as an SSL handshake error in the log, not as a numbered
            // connection.
            EXPECT_TRUE(server->waitForLog("during SSL handshake")) << line;
        }
    }
    // The server that requires certificates without a CA still starts, but warns at start-up.
    const auto& noCaRequired = servers[{"1", false}];
    EXPECT_NE(noCaRequired->log().find("SSLUseClientCerts is 1 but SSLCAFile is not set"), std::string::npos);
}

TEST_F(Tls, BadMaterialFailsTheStartWith5)
{
    // The same junk file stands in as both the bad CA and the bad CRL below.
    writeFile(dir / "junk.pem", "not a certificate\n");
    struct Case {
        const char* what;
        std::map<std::string, std::string> settings;
        std::string logged;
    };
    const std::vector<Case> cases = {
        {"no certificate file", {{"SSLCert", dir / "missing.pem"}}, "loading SSL Certificate file " + dir / "missing.pem"},
        {"certificate without its key", {{"SSLCert", certs->certOnlyFile}},
         "loading SSL Certificate (key) file " + certs->certOnlyFile},
        {"bad CA", {{"SSLCAFile", dir / "junk.pem"}}, "loading SSL CA file " + dir / "junk.pem"},
        {"bad CRL", {{"SSLCAFile", certs->caFile}, {"SSLCRLFile", dir / "junk.pem"}},
         "loading SSL CRL file " + dir / "junk.pem"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each of these starts ends by itself, so the process is awaited and must have exit code 5
        // with both the specific and the general error line.
        auto server = start(c.settings, false);
        ASSERT_TRUE(server->process().wait());
        EXPECT_EQ(server->process().exitCode(), 5);
        EXPECT_NE(server->log().find(c.logged), std::string::npos) << server->log();
        EXPECT_NE(server->log().find("Error starting server"), std::string::npos);
    }
    // Without a CA the CRL is not even read.
    auto server = start({{"SSLCRLFile", dir / "junk.pem"}});
    EXPECT_NE(server->port(), 0) << server->log();
    EXPECT_EQ(server->stop(), 0);
}

TEST_F(Tls, AnUnusableAddressFailsTheStartWith5InTheTlsLibrarysWords)
{
    // The first server holds a TLS port, so a second one told to use it cannot bind.
    auto first = start();
    ASSERT_NE(first->port(), 0) << first->log();
    struct Case {
        const char* what;
        std::map<std::string, std::string> settings;
        std::string logged;  // once, at level 3; empty: nothing of the listener's own
    };
    const std::vector<Case> cases = {
        // 127.0.0.1 has one address: one line, and none of the plain listener's.
        {"port in use", {{"SSLPort", std::to_string(first->port())}},
         "LOG_ERR     Error -0x0046 calling mbedtls_net_bind for ssl, NET - Binding of the socket failed\n"},
        // Neither a node nor a port for the resolver.
        {"nothing to resolve", {{"NetworkInterface", ""}}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto server = start(c.settings, false);
        ASSERT_TRUE(server->process().wait());
        EXPECT_EQ(server->process().exitCode(), 5);
        const std::string log = server->log();
        // An empty expected line means only the absence checks below apply to that case.
        if (!c.logged.empty()) {
            const std::size_t at = log.find(c.logged);
            EXPECT_NE(at, std::string::npos) << log;
            // Searching again from just past the first hit checks that the line is logged exactly
            // once.
            EXPECT_EQ(log.find(c.logged, at + 1), std::string::npos) << log;
        }
        // The failure is reported only in the TLS library's words: neither the log nor stderr may
        // carry the plain listener's messages.
        for (const char* plain : {"binding socket", "getaddrinfo"}) {
            EXPECT_EQ(log.find(plain), std::string::npos) << log;
            EXPECT_EQ(server->process().err().find(plain), std::string::npos) << server->process().err();
        }
        EXPECT_NE(log.find("LOG_ERR     Error starting server"), std::string::npos) << log;
    }
    EXPECT_EQ(first->stop(), 0);
}

TEST_F(Tls, SilentPeersCostOnlyThemselves)
{
    auto server = start();
    ASSERT_NE(server->port(), 0) << server->log();
    // Twenty connections that never send a byte, so each server-side handshake waits for its
    // deadline.
    std::vector<std::unique_ptr<ProtocolClient>> silent;
    for (int i = 0; i < 20; ++i)
        silent.push_back(std::make_unique<ProtocolClient>("127.0.0.1", server->port()));
    // Had the handshakes waited for each other, the good one would come
    // after twenty deadlines.
    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(served(*server, {})) << server->log();
    // At ten seconds each, twenty deadlines in turn would be 200 seconds; under 60 shows the
    // handshakes run side by side.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
    // Each silent peer is refused at its 10-second deadline, and its socket is then closed.
    EXPECT_TRUE(server->waitForLog("Refusing 127.0.0.1: it did not set up its connection within 10 seconds", 40s));
    for (auto& client : silent)
        EXPECT_TRUE(client->waitClosed(30s));
    EXPECT_EQ(server->stop(), 0);
}

TEST_F(Tls, AStopRefusesAClientInItsHandshake)
{
    auto server = start();
    ASSERT_NE(server->port(), 0) << server->log();
    // This client connects but never starts its handshake; a stop must still close it, and the
    // stop returns 0.
    ProtocolClient silent("127.0.0.1", server->port());
    EXPECT_EQ(server->stop(), 0);
    EXPECT_TRUE(silent.waitClosed());
}

} // namespace
