// Hostile clients against the real server: each tries to make it hold more
// memory than a connection's budget, and the server holds that one client
// back (or removes it when it leaves its replies unread) while it serves
// everyone else.
//
// Memory is the server's resident set, bounded by multiples of the budget
// so the margins do not depend on the machine. Every loop is bounded in
// time; clients that wait send keep-alives.
#include "foundation/byte_order.h"
#include "net/connection_budget.h"
#include "net/layout_devices.h"
#include "net/layout_hello.h"
#include "net/layout_transfers.h"
#include "support/protocol_client.h"
#include "support/server_process.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kLoopback = 0x14100000;
constexpr long kBudgetKiB = static_cast<long>(kConnectionBudget / 1024);

const std::string kLoopbackJson =
    R"({"locationID": "0x14100000", "vendorId": "0x1209", "productId": "0x7002", "bcdDevice": "0x0100", "speed": "high", "product": "Loopback Board", "serial": "LB-0001", "model": "loopback"})";

// The largest message's payload.
constexpr std::uint32_t kLargestPayload = kMaxMessageSize - kMessageHeaderSize;

// ASan keeps freed memory in quarantine: its build gets that much more room.
// TSan shadows every byte several times over and keeps the shadow of freed
// memory, so its build does not measure memory, and its large messages are
// 8 MiB, which it can move in the tests' time.
#if defined(__SANITIZE_ADDRESS__)
constexpr long kSanitizerSlackKiB = 512 * 1024;
constexpr std::uint32_t kLargePayload = kLargestPayload;
#elif defined(__SANITIZE_THREAD__)
constexpr long kSanitizerSlackKiB = 1L << 40;
constexpr std::uint32_t kLargePayload = 8u << 20;
#define TLUSBD_TEST_SLOW_SERVER 1
#else
constexpr long kSanitizerSlackKiB = 0;
constexpr std::uint32_t kLargePayload = kLargestPayload;
#endif

// The time-out of a client that is held back while it waits: short, so the
// wait outlasts it, but longer than the server may take over one of the
// client's own 50 MiB messages (decoding and copying it, before the budget
// holds the client back), which counts as the client's silence: a TSan
// build takes seconds, and so does any build on a machine busy with other
// tests.
constexpr int kShortPingTimeout = 15;

// The compressed flood: messages that decode to 8 MiB, which even a TSan
// server takes well within the short time-out of their sender.
constexpr std::uint32_t kFloodPayload = 8u << 20;
#ifdef TLUSBD_TEST_SLOW_SERVER
constexpr int kFloodPingTimeout = 8;
#else
constexpr int kFloodPingTimeout = 4;
#endif

// How long a client may take to fill its budget with replies it never reads
// (the wait ends at the removal line): a TSan server takes about 40 s alone
// for the 256 incompressible 1 MiB replies, and 100 s beside other suites
// on a machine busy with more than the tests.
#ifdef TLUSBD_TEST_SLOW_SERVER
constexpr auto kBudgetFillTime = std::chrono::seconds(180);
#else
constexpr auto kBudgetFillTime = std::chrono::seconds(60);
#endif

// Bytes LZ4 packs tightly that are still not all alike.
void fillPattern(std::span<std::uint8_t> bytes, unsigned seed)
{
    const std::size_t period = std::min<std::size_t>(251, bytes.size());
    for (std::size_t i = 0; i < period; ++i)
        bytes[i] = static_cast<std::uint8_t>(i + seed);
    for (std::size_t done = period; done < bytes.size();) {
        const std::size_t copy = std::min(done - done % period, bytes.size() - done);
        std::memcpy(bytes.data() + done, bytes.data(), copy);
        done += copy;
    }
}

// A message the server sends back whole: a forward to the sender itself,
// of `size` bytes in all.
std::unique_ptr<Message> forwardTo(const Uuid& target, std::uint32_t size, std::uint64_t tag)
{
    auto message = Message::create(MSG_FORWARD, size);
    std::copy(target.begin(), target.end(), message->payload().begin() + layout::Forward::kTarget);
    message->setTags(tag, 0, 0);
    return message;
}

std::span<std::uint8_t> forwardedData(Message& message)
{
    return message.payload().subspan(layout::Forward::kData);
}

class Budget : public testing::Test {
protected:
    void SetUp() override
    {
        if (!runningAsRoot())
            GTEST_SKIP() << "the server runs headless only as root";

    }

    // pingTimeout: short, or longer for clients that take their time
    // building 50 MiB messages.
    void startServer(bool withDevice, const std::string& pingTimeout = std::to_string(kShortPingTimeout))
    {
        ServerOptions options;
        options.settings = {{"PingTimeout", pingTimeout}};
        if (withDevice) {
            writeFile(dir / "bus.json", "{\"devices\": [" + kLoopbackJson + "]}");
            options.env = {{"TLUSBD_SIM_BUS", dir / "bus.json"}};
        }
        server = std::make_unique<ServerProcess>(options);
        ASSERT_NE(server->port(), 0) << server->log();
        if (withDevice) {
            ASSERT_TRUE(server->waitForLog("at address 336592896")) << server->log();
        }
    }

    std::unique_ptr<ProtocolClient> connect(const std::string& name, Uuid* uuid = nullptr)
    {
        auto client = std::make_unique<ProtocolClient>("127.0.0.1", server->port());
        auto reply = client->sayHello(name);
        EXPECT_TRUE(reply);
        const auto hello = reply ? layout::HelloReply::decode(reply->payload()) : std::nullopt;
        EXPECT_TRUE(hello);
        if (uuid && hello)
            *uuid = hello->connectionUuid;
        return client;
    }

    long residentKiB() { return server->process().residentKiB(); }

    // Keeps the clients alive for the time while following the server's
    // memory; the peak. Replies are read only from `readers`.
    long keepAliveFor(std::chrono::milliseconds time, const std::vector<ProtocolClient*>& quiet,
                      const std::vector<ProtocolClient*>& readers = {})
    {
        auto keepAlive = Message::create(MSG_KEEPALIVE, 0);
        const auto keepAliveFrame = ProtocolClient::frame(*keepAlive);
        long peak = residentKiB();
        // A keep-alive the socket took in part is finished first: the
        // stream must stay whole frames.
        std::map<ProtocolClient*, std::size_t> sentOfFrame;
        const auto end = Clock::now() + time;
        while (Clock::now() < end) {
            for (ProtocolClient* client : quiet) {
                std::size_t& sent = sentOfFrame[client];
                sent = (sent + client->sendSome(std::span(keepAliveFrame).subspan(sent), 0ms)) % keepAliveFrame.size();
            }
            for (ProtocolClient* client : readers) {
                client->send(*keepAlive);
                while (client->receive(0ms)) {
                }
            }
            peak = std::max(peak, residentKiB());
            std::this_thread::sleep_for(200ms);
        }
        return peak;
    }

    // A bystander is answered at once.
    void expectServed(ProtocolClient& bystander)
    {
        auto request = Message::create(MSG_ECHO, 16);
        request->setTags(4242, 0, 0);
        bystander.send(*request);
        auto reply = bystander.receiveType(MSG_ECHO_REPLY, 10s);
        ASSERT_TRUE(reply) << server->log();
        EXPECT_EQ(reply->tag1(), 4242u);
    }

    TempDir dir;
    std::unique_ptr<ServerProcess> server;
};

TEST_F(Budget, ACompressedBulkOutFloodIsHeldBackAndTheServerStaysWithinTheBudget)
{
    startServer(true, std::to_string(kFloodPingTimeout));
    auto bystander = connect("bystander");
    auto flooder = connect("flooder");
    ASSERT_TRUE(flooder->bindAndConfigure(kLoopback)) << server->log();
    const long before = residentKiB();

    // 48 bulk OUTs that decode to 8 MiB each, three budgets with the
    // device's copies; nobody reads the loopback device back, so every one
    // of them waits on the device.
    const std::uint32_t length = kFloodPayload - layout::BulkTransferRequest::kHeaderSize;
    auto out = Message::create(MSG_BULK_TRANSFER, kFloodPayload);
    out->setDeviceAddress(kLoopback);
    out->payload()[layout::BulkTransferRequest::kEndpoint] = 0x01;
    storeLE<std::uint32_t>(out->payload().data() + layout::BulkTransferRequest::kLength, length);
    fillPattern(out->payload().subspan(layout::BulkTransferRequest::kData), 1);
    const auto frame = ProtocolClient::frame(*out, true);
    ASSERT_LT(frame.size(), 1u << 20);
    std::size_t sent = 0;
    const std::size_t total = 48 * frame.size();
    auto keepAlive = Message::create(MSG_KEEPALIVE, 0);
    // After 5 s the frame under way is still finished (the socket's buffers
    // hold it), so that the keep-alives below follow whole frames.
    const auto end = Clock::now() + 5s;
    const auto last = end + 30s;
    const auto sending = [&] {
        const auto now = Clock::now();
        return sent < total && now < last && (now < end || sent % frame.size() != 0);
    };
    while (sending()) {
        sent += flooder->sendSome(std::span(frame).subspan(sent % frame.size()), 100ms);
        bystander->send(*keepAlive);
    }

    // Held back, not timed out (by twice the time-out), and the others are
    // served.
    const long peak = keepAliveFor(2s * kFloodPingTimeout, {flooder.get()}, {bystander.get()});
    expectServed(*bystander);
    EXPECT_FALSE(server->log().find("reason:timeout") != std::string::npos) << server->log();
    // Unbudgeted this was 48 x 8 MiB and the simulated device's copies,
    // and with the copies left out of the budget two budgets; now the
    // budget's worth (the device's copies in it) and one message.
    EXPECT_LT(peak - before, 3 * kBudgetKiB / 2 + kSanitizerSlackKiB) << "peak " << peak << " KiB, before " << before;

    // The client goes: everything it held is given back.
    flooder.reset();
    // Its stream is gone: it times out as any client would, once the server
    // has read what it can of the flood (a busy machine's server may not
    // have got to the budget yet).
    ASSERT_TRUE(server->waitForLog("Connection 2 successfully removed", 3s * kShortPingTimeout)) << server->log();
    // Its threads let go of what it held as they end.
    long after = 0;
    EXPECT_TRUE(waitUntil([&] {
        after = residentKiB();
        return after - before < kBudgetKiB / 4 + kSanitizerSlackKiB;
    })) << "after " << after << " KiB, before " << before;
    EXPECT_EQ(server->stop(), 0);
}

std::unique_ptr<Message> bulkOut(std::size_t length)
{
    const std::vector<std::uint8_t> data(length, 0xa5);
    return layout::BulkTransferRequest{0x01, static_cast<std::uint32_t>(length), data}.encode(MSG_BULK_TRANSFER,
                                                                                              kLoopback);
}

// A transfer of a few bytes leaves far more than its bytes with the server
// (its reply, its records, the bus's copy, its answer waiting to be handed
// on): each is admitted at the most the server holds for it until it is
// answered, so a client that floods them and reads nothing is held back at
// its budget, or removed for its unread replies, whether the device keeps
// the transfers waiting or answers each at once.
struct TinyTransferFlood {
    const char* name;
    // After binding the board: what makes the flood's transfers wait, or
    // nothing.
    bool fillTheBoard;
    std::function<std::unique_ptr<Message>(std::size_t i)> transfer;
};

void PrintTo(const TinyTransferFlood& flood, std::ostream* out)
{
    *out << flood.name;
}

class TinyTransferFloods : public Budget, public ::testing::WithParamInterface<TinyTransferFlood> {};

TEST_P(TinyTransferFloods, AreHeldBackAtTheBudget)
{
#ifdef TLUSBD_TEST_SLOW_SERVER
    GTEST_SKIP() << "a TSan server takes minutes to queue a budget's worth of tiny transfers, and its memory is not "
                    "measured";
#endif
    startServer(true);
    auto bystander = connect("bystander");
    auto flooder = connect("flooder");
    ASSERT_TRUE(flooder->bindAndConfigure(kLoopback)) << server->log();
    if (GetParam().fillTheBoard) {
        // 1 MiB fills the loopback board; nobody reads it back, so every
        // OUT after it waits on the device.
        flooder->send(*bulkOut(1u << 20));
        ASSERT_TRUE(flooder->receiveType(MSG_BULK_TRANSFER_REPLY)) << server->log();
    }
    const long before = residentKiB();

    std::vector<std::uint8_t> burst;
    for (std::size_t i = 0; burst.size() < (256u << 10); ++i) {
        const auto frame = ProtocolClient::frame(*GetParam().transfer(i));
        burst.insert(burst.end(), frame.begin(), frame.end());
    }
    // Until the server has taken nothing of the flood for two seconds, or
    // has grown past the bound.
    const long bound = 7 * kBudgetKiB / 5 + kSanitizerSlackKiB;
    auto keepAlive = Message::create(MSG_KEEPALIVE, 0);
    std::size_t sent = 0;
    long peak = before;
    auto lastTaken = Clock::now();
    for (const auto end = lastTaken + kBudgetFillTime;
         Clock::now() - lastTaken < 2s && Clock::now() < end && peak - before < bound;) {
        const std::size_t taken = flooder->sendSome(std::span(burst).subspan(sent % burst.size()), 100ms);
        sent += taken;
        if (taken > 0)
            lastTaken = Clock::now();
        bystander->send(*keepAlive);
        peak = std::max(peak, residentKiB());
    }
    EXPECT_GE(Clock::now() - lastTaken, 2s) << "the flood was never held back";
    expectServed(*bystander);
    // Unbudgeted the server took three budgets and more before the OUT
    // flood stopped; admitted below the most they hold, the stalled
    // requests took 1.7 to 1.9.
    EXPECT_LT(peak - before, bound) << "peak " << peak << " KiB, before " << before;
    EXPECT_EQ(server->stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Budget, TinyTransferFloods,
    ::testing::Values(TinyTransferFlood{"BulkOutsBehindAFullEndpoint", true,
                                        [](std::size_t i) { return bulkOut(i % 8 + 1); }},
                      // The board stalls a vendor request it does not know.
                      TinyTransferFlood{"ControlReadsTheDeviceStalls", false,
                                        [](std::size_t) {
                                            return layout::ControlTransferRequest{
                                                .endpoint = 0,
                                                .setup = {.bmRequestType = 0xc0, .bRequest = 0x77, .wLength = 8},
                                                .outData = {}}
                                                .encode(kLoopback);
                                        }}),
    [](const ::testing::TestParamInfo<TinyTransferFlood>& info) { return std::string(info.param.name); });

TEST_F(Budget, PendingBulkInsBeyondTheBudgetAreHeldBack)
{
    startServer(true);
    auto bystander = connect("bystander");
    auto client = connect("reader");
    ASSERT_TRUE(client->bindAndConfigure(kLoopback)) << server->log();
    const long before = residentKiB();

    // 30 bulk INs of 50 MiB with nothing on the device: each would make a
    // 50 MiB reply ready.
    for (int i = 0; i < 30; ++i) {
        auto in = layout::BulkTransferRequest{0x81, kLargestPayload - layout::BulkTransferReply::kData, {}}.encode(
            MSG_BULK_TRANSFER, kLoopback);
        const auto frame = ProtocolClient::frame(*in);
        ASSERT_EQ(client->sendSome(frame, 5s), frame.size());
    }
    const long peak = keepAliveFor(5s, {}, {client.get(), bystander.get()});
    expectServed(*bystander);
    EXPECT_LT(peak - before, 2 * kBudgetKiB + kSanitizerSlackKiB) << "peak " << peak << " KiB, before " << before;
    EXPECT_EQ(server->log().find("successfully removed"), std::string::npos) << server->log();
    EXPECT_EQ(server->stop(), 0);
}

TEST_F(Budget, EveryReplyOfAStreamOfLargestMessagesArrivesWhileTheClientIsHeldBack)
{
    startServer(false, "30");
    Uuid self{};
    auto client = connect("streamer", &self);
    const long before = residentKiB();

    // Six 50 MiB messages forwarded to the client itself, with their
    // decompression room, are over the budget; the client reads them as it
    // goes, so it may be held back but is never dropped, and nothing is lost.
    constexpr int kEchoes = 6;
    std::vector<std::vector<std::uint8_t>> frames;
    for (int i = 0; i < kEchoes; ++i) {
        auto request = forwardTo(self, kLargePayload, 100 + i);
        fillPattern(forwardedData(*request), static_cast<unsigned>(i));
        frames.push_back(ProtocolClient::frame(*request, true));
    }
    int next = 0;
    std::size_t sentOfNext = 0;
    int received = 0;
    long peak = before;
    for (const auto end = Clock::now() + 90s; received < kEchoes && Clock::now() < end;) {
        if (next < kEchoes) {
            sentOfNext += client->sendSome(std::span(frames[next]).subspan(sentOfNext), 10ms);
            if (sentOfNext == frames[next].size()) {
                ++next;
                sentOfNext = 0;
            }
        }
        if (auto reply = client->receive(10ms)) {
            ASSERT_EQ(reply->type(), MSG_FORWARD);
            ASSERT_EQ(reply->tag1(), 100u + received);
            ASSERT_EQ(reply->payloadLength(), kLargePayload);
            std::vector<std::uint8_t> expected(kLargePayload - layout::Forward::kData);
            fillPattern(expected, static_cast<unsigned>(received));
            ASSERT_TRUE(std::equal(expected.begin(), expected.end(), forwardedData(*reply).begin()));
            ++received;
        }
        peak = std::max(peak, residentKiB());
    }
    EXPECT_EQ(received, kEchoes) << server->log();
    EXPECT_LT(peak - before, 2 * kBudgetKiB + kSanitizerSlackKiB) << "peak " << peak << " KiB, before " << before;
    EXPECT_EQ(server->stop(), 0);
}

TEST_F(Budget, AClientThatNeverReadsItsRepliesIsRemovedSayingWhy)
{
    startServer(false);
    auto bystander = connect("bystander");
    Uuid self{};
    auto hoarder = connect("hoarder", &self);
    const long before = residentKiB();

    // 1 MiB forwards to itself that the server cannot compress, and
    // keep-alives; what comes back is never read.
    auto request = forwardTo(self, 1 << 20, 7);
    const auto noise = randomBytes(forwardedData(*request).size(), 7);
    std::copy(noise.begin(), noise.end(), forwardedData(*request).begin());
    auto keepAlive = Message::create(MSG_KEEPALIVE, 0);
    // The forward and a keep-alive, over and over, each sent whole however
    // the socket takes the bytes.
    auto cycle = ProtocolClient::frame(*request);
    const auto keepAliveFrame = ProtocolClient::frame(*keepAlive);
    cycle.insert(cycle.end(), keepAliveFrame.begin(), keepAliveFrame.end());
    std::size_t sent = 0;
    long peak = before;
    const std::string removed = "bytes of replies unread for 5 seconds";
    for (const auto end = Clock::now() + kBudgetFillTime; Clock::now() < end;) {
        sent += hoarder->sendSome(std::span(cycle).subspan(sent % cycle.size()), 100ms);
        bystander->send(*keepAlive);
        peak = std::max(peak, residentKiB());
        if (server->log().find(removed) != std::string::npos)
            break;
    }
    ASSERT_TRUE(server->waitForLog(removed)) << server->log();
    EXPECT_TRUE(server->waitForLog("successfully removed (reason:replies unread)")) << server->log();
    EXPECT_TRUE(hoarder->waitClosed(10s));
    EXPECT_LT(peak - before, 2 * kBudgetKiB + kSanitizerSlackKiB) << "peak " << peak << " KiB, before " << before;
    expectServed(*bystander);
    EXPECT_EQ(server->stop(), 0);
}

TEST_F(Budget, ClientsThatOnceSentALargestMessageGiveItsMemoryBackWhenIdle)
{
    // Long enough that the clients waiting their turn outlast a loaded
    // machine's slow 50 MiB round trips of the others.
    startServer(false, "240");
    std::vector<std::unique_ptr<ProtocolClient>> clients;
    std::vector<Uuid> uuids(6);
    for (int i = 0; i < 6; ++i)
        clients.push_back(connect("large-" + std::to_string(i), &uuids[i]));
    const long before = residentKiB();

    // Each sends one LZ4 frame that decodes to 50 MiB and gets it back,
    // compressed in turn.
    for (std::size_t i = 0; i < clients.size(); ++i) {
        auto request = forwardTo(uuids[i], kLargePayload, 9);
        fillPattern(forwardedData(*request), 9);
        const auto frame = ProtocolClient::frame(*request, true);
        ASSERT_EQ(clients[i]->sendSome(frame, 10s), frame.size());
        auto reply = clients[i]->receiveType(MSG_FORWARD, 60s);
        ASSERT_TRUE(reply) << server->log();
        ASSERT_EQ(reply->payloadLength(), kLargePayload);
    }
    std::vector<ProtocolClient*> idle;
    for (auto& client : clients)
        idle.push_back(client.get());
    keepAliveFor(2s, {}, idle);
    // Kept, their decompression and compression buffers alone would be
    // 6 x 100 MiB.
    const long after = residentKiB();
    EXPECT_LT(after - before, 64 * 1024 + kSanitizerSlackKiB) << "after " << after << " KiB, before " << before;
    EXPECT_EQ(server->stop(), 0);
}

TEST_F(Budget, APasswordForEachOfFourHundredThousandAddressesStaysBoundedAndQuick)
{
    startServer(false);
    auto client = connect("passwords");
    const long before = residentKiB();
    constexpr std::uint32_t kAddresses = 400000;
    constexpr std::uint32_t kBatch = 10000;
    const auto start = Clock::now();
    std::uint32_t answered = 0;
    for (std::uint32_t address = 0; address < kAddresses && Clock::now() - start < 90s;) {
        std::vector<std::uint8_t> batch;
        for (std::uint32_t i = 0; i < kBatch; ++i, ++address) {
            const auto frame = ProtocolClient::frame(*layout::DevicePassword{std::string(127, 'p')}.encode(address));
            batch.insert(batch.end(), frame.begin(), frame.end());
        }
        ASSERT_EQ(client->sendSome(batch, 30s), batch.size());
        for (std::uint32_t i = 0; i < kBatch; ++i) {
            auto reply = client->receiveType(MSG_SET_DEVICE_PASSWORD_REPLY, 30s);
            ASSERT_TRUE(reply) << server->log();
            ++answered;
        }
    }
    EXPECT_EQ(answered, kAddresses);
    // A list walked for each password took minutes and 70 MiB.
    EXPECT_LT(Clock::now() - start, 90s);
    EXPECT_LT(residentKiB() - before, 32 * 1024 + kSanitizerSlackKiB);
    EXPECT_EQ(server->stop(), 0);
}

} // namespace
