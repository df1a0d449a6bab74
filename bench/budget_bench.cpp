// Memory budget benchmark, run as root inside a private network namespace.
//
// Flood rows: one client floods one kind of request and never reads its
// socket, while a second client echoes every 0.5 s: 41-byte echoes, clear
// halts and device resets, control requests the device NAKs until their
// time-out, control requests it stalls at once, 1-8 byte bulk OUTs behind
// an endpoint that is full, unbinds
// (which wait their turn for the DeviceManager), and packed isochronous INs
// whose replies are cut to a fraction of their room. Whatever the server
// holds for a queued request is charged to the client's budget, so each
// flood is held back at the budget (and its client removed once it leaves
// its replies unread). The server's resident memory beyond its own against
// one budget (target: at most 1.25), and the bystander's slowest echo
// (target: every one answered within 1 s); for the echo flood also how far
// above where it started the server is once the client is gone (target:
// within 32 MiB, the freed queues are given back to the system). A row
// stops once the server has grown by three budgets.
//
// The last row: 16 clients, each with a loopback device of its own on the
// simulated bus, ask for far more 4 MiB bulk INs than their budget allows
// while nothing is there to read, so that every one of them holds the most
// its budget lets it (the reply buffers made ready for its pending
// transfers). The server's resident memory, beyond what it had before,
// against 16 budgets: the ratio shows what a connection can make the server
// hold (target: at most 1.25, the budget and one transfer's reply room,
// plus the server's own; at least 0.75, or the clients did not get to hold
// their budget).
#include "foundation/byte_order.h"
#include "loopback_listener.h"
#include "net/connection_budget.h"
#include "net/layout_devices.h"
#include "net/layout_transfers.h"
#include "support/isolation.h"
#include "support/protocol_client.h"
#include "support/server_process.h"
#include "support/temp_dir.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kClients = 16;
constexpr std::uint32_t kTransfer = 4u << 20;
// Twice what a budget holds.
constexpr int kRequests = static_cast<int>(2 * kConnectionBudget / kTransfer);

std::uint32_t locationOf(int client)
{
    return (client < 8 ? 0x14000000u : 0x15000000u) + (static_cast<std::uint32_t>(client % 8 + 1) << 20);
}

std::string busFile()
{
    std::string devices;
    for (int i = 0; i < kClients; ++i) {
        char location[16];
        std::snprintf(location, sizeof location, "0x%08x", locationOf(i));
        devices += std::string(i ? "," : "") + R"({"locationID": ")" + location +
                   R"(", "vendorId": "0x1209", "productId": "0x7002", "bcdDevice": "0x0100", "speed": "high", "product": "Loopback Board", "model": "loopback"})";
    }
    return "{\"devices\": [" + devices + "]}";
}

// A flood by one client that never reads its socket, of one kind of request
// over and over, while a second client echoes every 0.5 s.
struct Flood {
    const char* what;
    // The bus's one device (a bus file), or none.
    const char* bus;
    // What the flooder does first (say hello, bind); false when it failed.
    std::function<bool(ProtocolClient&)> prepare;
    // The flood's i-th request (the flood repeats a burst of them).
    std::function<std::unique_ptr<Message>(int i)> request;
    // Whether the server must also give back what it held once the flooder
    // is removed (target: within 32 MiB of where it started).
    bool givesBack = false;
};

// The bus's one device, a loopback board or a microphone.
constexpr std::uint32_t kDevice = 0x14100000;
const char* const kOneIsochronousBus =
    R"({"devices": [{"locationID": "0x14100000", "vendorId": "0x1209", "productId": "0x7004", )"
    R"("bcdDevice": "0x0100", "speed": "full", "product": "Microphone", "model": "isochronous"}]})";

// How long a flood may go on, and how far the server may grow under it
// before the row stops (a server that does not hold the flooder back would
// take the machine's memory).
constexpr auto kFloodTime = std::chrono::seconds(40);
constexpr long kGrowthCapKiB = 3 * static_cast<long>(kConnectionBudget / 1024);
// A flooder that gets nothing sent for this long has been stopped by its
// budget; one stopped this long without being removed stays so (it has no
// replies to leave unread), and the row ends.
constexpr auto kStuck = std::chrono::seconds(1);
constexpr auto kHeldLongEnough = std::chrono::seconds(12);

// The second client: echoes every 0.5 s while the flood goes on; how long the
// slowest answer took, and how many never came (within 5 s).
class Bystander {
public:
    explicit Bystander(std::uint16_t port)
        : client_("127.0.0.1", port), thread_([this] { run(); })
    {
    }
    ~Bystander()
    {
        stop_ = true;
        thread_.join();
    }
    double longestSeconds() const { return longest_.load() / 1000.0; }
    int unanswered() const { return unanswered_.load(); }

private:
    void run()
    {
        client_.sayHello("bystander");
        auto echo = Message::create(MSG_ECHO, 8);
        for (std::uint64_t tag = 1; !stop_; ++tag) {
            const auto sent = Clock::now();
            echo->setTags(tag, 0, 0);
            client_.send(*echo);
            std::unique_ptr<Message> reply;
            while ((reply = client_.receiveType(MSG_ECHO_REPLY, std::chrono::seconds(5))) && reply->tag1() != tag) {
            }
            const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent);
            if (!reply)
                ++unanswered_;
            longest_ = std::max<long>(longest_.load(), took.count());
            std::this_thread::sleep_until(sent + std::chrono::milliseconds(500));
        }
    }

    ProtocolClient client_;
    std::atomic<bool> stop_{false};
    std::atomic<long> longest_{0};
    std::atomic<int> unanswered_{0};
    std::thread thread_;
};

std::string secondsText(std::optional<double> seconds)
{
    char text[32];
    if (!seconds)
        return "never";
    std::snprintf(text, sizeof text, "after %.1f s", *seconds);
    return text;
}

// One flood row; whether its targets were met.
bool floodMet(const Flood& flood)
{
    TempDir dir;
    ServerOptions options{.settings = {{"PingInterval", "2"}, {"PingTimeout", "30"}}};
    if (flood.bus) {
        writeFile(dir / "bus.json", flood.bus);
        options.env = {{"TLUSBD_SIM_BUS", dir / "bus.json"}};
    }
    ServerProcess server(options);
    if (server.port() == 0 || (flood.bus && !server.waitForLog("at address " + std::to_string(kDevice)))) {
        std::printf("%s: the server did not start\n", flood.what);
        return false;
    }
    ProtocolClient flooder("127.0.0.1", server.port());
    if (!flood.prepare(flooder)) {
        std::printf("%s: the flooder could not prepare its flood\n", flood.what);
        return false;
    }
    std::vector<std::uint8_t> burst;
    int perBurst = 0;
    while (burst.size() < (512u << 10)) {
        const auto frame = ProtocolClient::frame(*flood.request(perBurst++));
        burst.insert(burst.end(), frame.begin(), frame.end());
    }
    const long beforeKiB = server.process().residentKiB();
    auto bystander = std::make_unique<Bystander>(server.port());

    const auto start = Clock::now();
    auto lastProgress = start;
    std::size_t sent = 0;
    long peakKiB = beforeKiB;
    std::optional<double> heldBack;
    std::optional<double> removed;
    const auto since = [&start](Clock::time_point at) { return std::chrono::duration<double>(at - start).count(); };
    for (auto nextLook = start;;) {
        const std::size_t took =
            flooder.sendSome(std::span(burst).subspan(sent % burst.size()), std::chrono::milliseconds(100));
        sent += took;
        const auto now = Clock::now();
        if (took > 0)
            lastProgress = now;
        else if (!heldBack && now - lastProgress >= kStuck)
            heldBack = since(lastProgress);
        // The server's memory and log, 20 times a second.
        if (now < nextLook)
            continue;
        nextLook = now + std::chrono::milliseconds(50);
        peakKiB = std::max(peakKiB, server.process().residentKiB());
        if (server.log().find("(reason:replies unread)") != std::string::npos) {
            removed = since(Clock::now());
            break;
        }
        if (peakKiB - beforeKiB > kGrowthCapKiB || now - start > kFloodTime ||
            (heldBack && now - lastProgress > kHeldLongEnough))
            break;
    }
    // What the removal gave back, once it has logged.
    const long afterKiB = server.process().residentKiB();
    const double longest = bystander->longestSeconds();
    const int unanswered = bystander->unanswered();
    bystander.reset();
    const double budget = static_cast<double>(kConnectionBudget / 1024);
    const double ratio = static_cast<double>(peakKiB - beforeKiB) / budget;
    const double leftMiB = static_cast<double>(afterKiB - beforeKiB) / 1024;
    const bool served = unanswered == 0 && longest <= 1.0;
    const bool met = ratio <= 1.25 && served && (!flood.givesBack || (removed && leftMiB <= 32));
    std::printf("%s (budget %zu MiB): %.1f M requests, server resident %.1f MiB beyond its %.1f MiB, %.2f budgets "
                "(target at most 1.25)%s; its sends stopped %s, removed for unread replies %s",
                flood.what, kConnectionBudget >> 20, static_cast<double>(sent) * perBurst / burst.size() / 1e6,
                static_cast<double>(peakKiB - beforeKiB) / 1024, static_cast<double>(beforeKiB) / 1024, ratio,
                peakKiB - beforeKiB > kGrowthCapKiB ? " and still rising when the flood stopped" : "",
                secondsText(heldBack).c_str(), secondsText(removed).c_str());
    if (flood.givesBack)
        std::printf(", %.1f MiB beyond its start after the removal (target at most 32)", leftMiB);
    std::printf("; the bystander's slowest echo %.2f s, %d unanswered (target: each within 1 s): %s\n", longest,
                unanswered, verdict(met));
    std::fflush(stdout);
    server.stop();
    return met;
}

bool hello(ProtocolClient& client)
{
    return client.sayHello("flooder") != nullptr;
}

bool helloAndBind(ProtocolClient& client)
{
    return hello(client) && client.bindAndConfigure(kDevice);
}

std::unique_ptr<Message> controlRequest(const layout::ControlSetup& setup)
{
    return layout::ControlTransferRequest{.endpoint = 0, .setup = setup, .outData = {}}.encode(kDevice);
}

std::unique_ptr<Message> bulkOut(std::size_t length)
{
    const std::vector<std::uint8_t> data(length, 0xa5);
    return layout::BulkTransferRequest{0x01, static_cast<std::uint32_t>(length), data}.encode(MSG_BULK_TRANSFER,
                                                                                              kDevice);
}

// 1 MiB fills the loopback board; nobody reads it back.
bool fillTheBoard(ProtocolClient& client)
{
    if (!helloAndBind(client))
        return false;
    client.send(*bulkOut(1u << 20));
    return client.receiveType(MSG_BULK_TRANSFER_REPLY) != nullptr;
}

// The isochronous device with its endpoints (alternate setting 1).
bool bindTheMicrophone(ProtocolClient& client)
{
    if (!helloAndBind(client))
        return false;
    client.send(*controlRequest({.bmRequestType = 0x01, .bRequest = 11, .wValue = 1}));
    auto reply = client.receiveType(MSG_CONTROL_TRANSFER_REPLY);
    const auto decoded = reply ? layout::ControlTransferReply::decode(reply->payload()) : std::nullopt;
    return decoded && decoded->status == 0;
}

// A packed isochronous IN of one 192-byte packet that asks 1 MiB of room:
// its reply is cut to the packet, and keeps the room.
std::unique_ptr<Message> roomyIsochronousIn()
{
    auto in = layout::IsoTransferRequest::encode(MSG_ISO_TRANSFER_PACKED, kDevice, 0x82, {192});
    storeLE<std::uint32_t>(in->payload().data() + layout::IsoTransferRequest::kTotal, 1u << 20);
    return in;
}

// Floods of every kind of request a client can leave queued.
std::vector<Flood> floods()
{
    const auto none = [](ProtocolClient&) { return true; };
    return {
        {"a client flooding 41-byte echoes without reading", nullptr, none,
         [](int) { return Message::create(MSG_ECHO, 8); }, true},
        {"MSG_CLEAR_HALT on endpoint 0x01", kOneLoopbackBus, helloAndBind,
         [](int) { return layout::EndpointRequest{0x01}.encode(MSG_CLEAR_HALT, kDevice); }},
        {"MSG_RESET_DEVICE", kOneLoopbackBus, helloAndBind,
         [](int) {
             auto reset = Message::create(MSG_RESET_DEVICE, 0);
             reset->setDeviceAddress(kDevice);
             return reset;
         }},
        // The board NAKs its vendor read until something was stored: each
        // request waits for its 250 ms time-out.
        {"a control request the board NAKs", kOneLoopbackBus, helloAndBind,
         [](int) { return controlRequest({.bmRequestType = 0xc0, .bRequest = 1, .wLength = 8}); }},
        // The board stalls a vendor request it does not know: each is
        // answered at once, with -32.
        {"a control request the board stalls", kOneLoopbackBus, helloAndBind,
         [](int) { return controlRequest({.bmRequestType = 0xc0, .bRequest = 0x77, .wLength = 8}); }},
        {"1-8 byte bulk OUTs behind a full endpoint", kOneLoopbackBus, fillTheBoard,
         [](int i) { return bulkOut(static_cast<std::size_t>(i % 8 + 1)); }},
        // Each waits its turn for the DeviceManager.
        {"MSG_UNBIND_DEVICE of a device nobody holds", kOneLoopbackBus, hello,
         [](int) { return layout::encodeUnbindDevice(kDevice); }},
        {"packed isochronous INs cut from 1 MiB to one packet", kOneIsochronousBus, bindTheMicrophone,
         [](int) { return roomyIsochronousIn(); }},
    };
}

// The 16 clients' row; whether its target was met.
bool pendingBulkInsMet()
{
    TempDir dir;
    writeFile(dir / "bus.json", busFile());
    ServerProcess server({.settings = {{"PingInterval", "2"}, {"PingTimeout", "30"}},
                          .env = {{"TLUSBD_SIM_BUS", dir / "bus.json"}}});
    if (server.port() == 0 || !server.waitForLog("at address " + std::to_string(locationOf(kClients - 1)))) {
        std::printf("the server did not start with its %d devices\n", kClients);
        return false;
    }
    std::vector<std::unique_ptr<ProtocolClient>> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.push_back(std::make_unique<ProtocolClient>("127.0.0.1", server.port()));
        clients.back()->sayHello("budget-" + std::to_string(i));
        if (!clients.back()->bindAndConfigure(locationOf(i))) {
            std::printf("client %d could not bind its device\n", i);
            return false;
        }
    }
    const long beforeKiB = server.process().residentKiB();

    for (int i = 0; i < kClients; ++i) {
        const auto in =
            layout::BulkTransferRequest{0x81, kTransfer, {}}.encode(MSG_BULK_TRANSFER, locationOf(i));
        const auto frame = ProtocolClient::frame(*in);
        for (int r = 0; r < kRequests; ++r)
            clients[i]->sendSome(frame, std::chrono::seconds(1));
    }
    // The clients read (pings) and keep alive while the server settles.
    auto keepAlive = Message::create(MSG_KEEPALIVE, 0);
    long peakKiB = 0;
    for (const auto end = Clock::now() + std::chrono::seconds(8); Clock::now() < end;) {
        for (auto& client : clients) {
            client->send(*keepAlive);
            while (client->receive(std::chrono::milliseconds(0))) {
            }
        }
        peakKiB = std::max(peakKiB, server.process().residentKiB());
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    const double budgets = static_cast<double>(kClients) * static_cast<double>(kConnectionBudget / 1024);
    const double ratio = static_cast<double>(peakKiB - beforeKiB) / budgets;
    const bool met = ratio <= 1.25 && ratio >= 0.75;
    std::printf("%d clients each asking for %d pending 4 MiB bulk INs (budget %zu MiB each): server resident "
                "%.1f MiB beyond its %.1f MiB, %.2f of %d budgets (target 0.75 to 1.25: %s)\n",
                kClients, kRequests, kConnectionBudget >> 20, static_cast<double>(peakKiB - beforeKiB) / 1024,
                static_cast<double>(beforeKiB) / 1024, ratio, kClients, met ? "met" : "MISSED");
    clients.clear();
    server.stop();
    return met;
}

} // namespace

// With an argument, only the rows whose text holds it ("16 clients" for the
// last).
int main(int argc, char** argv)
{
    if (!enterBenchmarkNamespace())
        return 2;
    const std::string only = argc > 1 ? argv[1] : "";
    const auto picked = [&only](const std::string& what) { return what.find(only) != std::string::npos; };
    bool met = true;
    for (const Flood& flood : floods()) {
        if (picked(flood.what))
            met = floodMet(flood) && met;
    }
    if (picked("16 clients"))
        met = pendingBulkInsMet() && met;
    return met ? 0 : 1;
}
