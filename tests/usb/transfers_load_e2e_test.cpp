// Many clients moving data at once, each through its own loopback device,
// then all of them vanishing in the middle of their transfers.
#include "net/layout_transfers.h"
#include "support/protocol_client.h"
#include "support/server_process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <random>
#include <sstream>
#include <thread>

namespace {

constexpr int kClients = 16;
constexpr int kRoundTrips = 2000;
constexpr int kWindow = 8;  // round trips in flight per client
constexpr std::uint32_t kMaxSize = 8192;

// The device index picks the top byte, so device 3 gives 0x23100000.
std::uint32_t locationOf(int device)
{
    // Each on a bus of its own, at port 1.
    return (static_cast<std::uint32_t>(0x20 + device) << 24) | 0x00100000u;
}

std::string busJson(int devices)
{
    std::ostringstream json;
    json << "{\"devices\": [";
    for (int i = 0; i < devices; ++i) {
        char location[16];
        // "0x%08x" gives 10 characters plus the terminator, which fits the 16-byte buffer.
        std::snprintf(location, sizeof location, "0x%08x", locationOf(i));
        json << (i ? "," : "") << R"({"locationID": ")" << location
             << R"(", "vendorId": "0x1209", "productId": "0x7002", "bcdDevice": "0x0100", "speed": "high", )"
             << R"("product": "Loopback Board", "serial": "LB-)" << i << R"(", "model": "loopback"})";
    }
    json << "]}";
    return json.str();
}

std::unique_ptr<Message> bulkRequest(std::uint32_t address, std::uint8_t endpoint, std::uint32_t length,
                                     const std::string& out, std::uint64_t tag)
{
    auto message = layout::BulkTransferRequest{endpoint, length, layout::asBytes(out)}.encode(MSG_BULK_TRANSFER, address);
    // The first tag is what runClient uses to match each reply to its request.
    message->setTags(tag, 0, 0);
    return message;
}

// The next reply of the type, skipping announcements; null on time-out.
std::unique_ptr<Message> replyOf(ProtocolClient& c, std::uint8_t type)
{
    return c.receiveType(type, std::chrono::seconds(30));
}

// Says hello, binds the device and sets its configuration.
bool prepare(ProtocolClient& c, std::uint32_t address, const std::string& id)
{
    c.send(*ProtocolClient::hello(id, id + "-host"));
    if (!replyOf(c, MSG_HELLO_REPLY))
        return false;
    return c.bindAndConfigure(address, std::chrono::seconds(30));
}

struct Outcome {
    int answered = 0;
    int outOfOrder = 0;
    int corrupt = 0;
    bool prepared = false;
};

// Round trips with random sizes, a window of them in flight; every reply
// is checked against the request it answers, in order.
void runClient(std::uint16_t port, int index, Outcome& outcome)
{
    ProtocolClient c("127.0.0.1", port);
    const std::uint32_t address = locationOf(index);
    outcome.prepared = prepare(c, address, "load-" + std::to_string(index));
    if (!outcome.prepared)
        return;
    // A seed of index + 1 gives each client its own repeatable data.
    std::mt19937 random(static_cast<unsigned>(index) + 1);
    std::deque<std::string> sent;
    std::uint64_t nextTag = 0;
    std::uint64_t expectedTag = 0;
    auto sendOne = [&] {
        // Sizes run from 1 to kMaxSize.
        const std::uint32_t size = 1 + random() % kMaxSize;
        std::string data(size, '\0');
        for (char& ch : data)
            ch = static_cast<char>(random());
        // Each round trip writes to endpoint 0x01 and then reads the same length back from 0x81.
        // The write gets an even tag and the read the next odd one.
        c.send(*bulkRequest(address, 0x01, size, data, nextTag++), size % 3 == 0);
        c.send(*bulkRequest(address, 0x81, size, "", nextTag++));
        sent.push_back(std::move(data));
    };
    // Priming the window puts kWindow round trips, 16 requests, in flight.
    for (int i = 0; i < kWindow; ++i)
        sendOne();
    int started = kWindow;
    while (!sent.empty()) {
        auto out = replyOf(c, MSG_BULK_TRANSFER_REPLY);
        // Replies come in write/read pairs. A time-out on either ends the client early, which
        // leaves answered short of 4000.
        auto in = out ? replyOf(c, MSG_BULK_TRANSFER_REPLY) : nullptr;
        if (!in)
            return;
        outcome.answered += 2;
        // Round trip k expects tags 2k and 2k+1, so any reordering across requests counts here.
        if (out->tag1() != expectedTag || in->tag1() != expectedTag + 1)
            ++outcome.outOfOrder;
        expectedTag += 2;
        const auto data = layout::asBytes(sent.front());
        const auto wrote = layout::BulkTransferReply::decode(out->payload());
        const auto read = layout::BulkTransferReply::decode(in->payload());
        // Both statuses must equal the byte count, and the read must return exactly the bytes
        // written.
        if (!wrote || !read || wrote->status != static_cast<std::int32_t>(data.size()) ||
            read->status != static_cast<std::int32_t>(data.size()) || !std::ranges::equal(read->data, data))
            ++outcome.corrupt;
        sent.pop_front();
        // The window stays refilled until kRoundTrips have started; after that it only drains.
        if (started < kRoundTrips) {
            sendOne();
            ++started;
        }
    }
    // Reads that wait, and then the client is gone.
    for (std::uint64_t i = 0; i < 4; ++i)
        c.send(*bulkRequest(address, 0x81, 512, "", nextTag++));
    c.send(*bulkRequest(address, 0x01, 64, std::string(64, 'x'), nextTag++));
}

TEST(TransfersLoad, SixteenClientsMoveDataThenVanishAndTheServerGoesOn)
{
    if (!runningAsRoot())
        GTEST_SKIP() << "the server runs headless only as root";
    TempDir dir;
    // The extra device at index kClients stays unused during the load and is served to the client
    // afterwards.
    writeFile(dir / "bus.json", busJson(kClients + 1));
    ServerProcess server(ServerOptions{.settings = {}, .env = {{"TLUSBD_SIM_BUS", dir / "bus.json"}}});
    ASSERT_NE(server.port(), 0) << server.log();
    // The spare device is at the last location, written in decimal, and its log line gates the
    // start of the clients.
    ASSERT_TRUE(server.waitForLog("at address " + std::to_string(locationOf(kClients)))) << server.log();

    std::vector<Outcome> outcomes(kClients);
    {
        // The jthreads join when this block ends, so outcomes are read only after every client has
        // returned.
        std::vector<std::jthread> clients;
        for (int i = 0; i < kClients; ++i)
            clients.emplace_back(runClient, server.port(), i, std::ref(outcomes[static_cast<std::size_t>(i)]));
    }
    for (int i = 0; i < kClients; ++i) {
        SCOPED_TRACE(i);
        const Outcome& o = outcomes[static_cast<std::size_t>(i)];
        EXPECT_TRUE(o.prepared);
        // With 2000 round trips of two replies each, every client should count 4000.
        EXPECT_EQ(o.answered, 2 * kRoundTrips);
        EXPECT_EQ(o.outOfOrder, 0);
        EXPECT_EQ(o.corrupt, 0);
    }

    // A new client is served as before.
    ProtocolClient next("127.0.0.1", server.port());
    const std::uint32_t spare = locationOf(kClients);
    ASSERT_TRUE(prepare(next, spare, "next")) << server.log();
    next.send(*bulkRequest(spare, 0x01, 5, "after", 1));
    next.send(*bulkRequest(spare, 0x81, 5, "", 2));
    ASSERT_TRUE(replyOf(next, MSG_BULK_TRANSFER_REPLY));
    auto in = replyOf(next, MSG_BULK_TRANSFER_REPLY);
    ASSERT_TRUE(in);
    const auto read = layout::BulkTransferReply::decode(in->payload());
    ASSERT_TRUE(read);
    EXPECT_TRUE(std::ranges::equal(read->data, layout::asBytes("after")));
    // A clean stop must give exit status 0.
    EXPECT_EQ(server.stop(), 0) << server.log();
}

} // namespace
