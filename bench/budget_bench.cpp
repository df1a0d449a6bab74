// Memory budget benchmark, run as root inside a private network namespace:
// 16 clients, each with a loopback device of its own on the simulated bus,
// ask for far more 4 MiB bulk INs than their budget allows while nothing is
// there to read, so that every one of them holds the most its budget lets
// it (the reply buffers made ready for its pending transfers). The server's
// resident memory, beyond what it had before, against 16 budgets: the ratio
// shows what a connection can make the server hold (target: at most 1.25,
// the budget and one transfer's reply room, plus the server's own; at least
// 0.75, or the clients did not get to hold their budget).
//
// A second row: one client floods 41-byte MSG_ECHO requests and never reads
// its replies, so that the server holds millions of small messages until it
// removes the client for its unread replies. The server's resident memory
// beyond its own against one budget (target: at most 1.25, what every
// queued message really costs is charged), and how far above where it
// started the server is once the client is gone (target: within 32 MiB, the
// freed queues are given back to the system).
#include "loopback_listener.h"
#include "net/connection_budget.h"
#include "net/layout_transfers.h"
#include "support/isolation.h"
#include "support/protocol_client.h"
#include "support/server_process.h"
#include "support/temp_dir.h"

#include <chrono>
#include <cstdio>
#include <memory>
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

// The echo flood row; whether its targets were met.
bool echoFloodMet()
{
    ServerProcess server({.settings = {{"PingInterval", "2"}, {"PingTimeout", "30"}}});
    ProtocolClient probe("127.0.0.1", server.port());
    auto echo = Message::create(MSG_ECHO, 8);
    probe.send(*echo);
    if (!probe.receiveType(MSG_ECHO_REPLY)) {
        std::printf("the server did not answer an echo\n");
        return false;
    }
    const long beforeKiB = server.process().residentKiB();

    ProtocolClient flooder("127.0.0.1", server.port());
    const std::vector<std::uint8_t> one = ProtocolClient::frame(*echo);
    std::vector<std::uint8_t> burst;
    for (int i = 0; i < 16384; ++i)
        burst.insert(burst.end(), one.begin(), one.end());
    long peakKiB = 0;
    bool removed = false;
    for (const auto end = Clock::now() + std::chrono::seconds(60); !removed && Clock::now() < end;) {
        std::size_t sent = 0;
        while (sent < burst.size()) {
            const std::size_t now = flooder.sendSome(std::span(burst).subspan(sent), std::chrono::milliseconds(100));
            sent += now;
            if (now == 0)
                break;
        }
        peakKiB = std::max(peakKiB, server.process().residentKiB());
        removed = server.log().find("(reason:replies unread)") != std::string::npos;
    }
    // What the removal gave back, once it has logged.
    const long afterKiB = server.process().residentKiB();
    const double budgets = static_cast<double>(kConnectionBudget / 1024);
    const double ratio = static_cast<double>(peakKiB - beforeKiB) / budgets;
    const double leftMiB = static_cast<double>(afterKiB - beforeKiB) / 1024;
    const bool met = removed && ratio <= 1.25 && leftMiB <= 32;
    std::printf("a client flooding 41-byte echoes without reading (budget %zu MiB): server resident %.1f MiB beyond "
                "its %.1f MiB, %.2f budgets (target at most 1.25), %.1f MiB beyond it after the removal (target at "
                "most 32)%s: %s\n",
                kConnectionBudget >> 20, static_cast<double>(peakKiB - beforeKiB) / 1024,
                static_cast<double>(beforeKiB) / 1024, ratio, leftMiB, removed ? "" : ", NOT REMOVED",
                met ? "met" : "MISSED");
    server.stop();
    return met;
}

} // namespace

int main()
{
    if (!enterBenchmarkNamespace())
        return 2;
    const bool floodMet = echoFloodMet();
    TempDir dir;
    writeFile(dir / "bus.json", busFile());
    ServerProcess server({.settings = {{"PingInterval", "2"}, {"PingTimeout", "30"}},
                          .env = {{"TLUSBD_SIM_BUS", dir / "bus.json"}}});
    if (server.port() == 0 || !server.waitForLog("at address " + std::to_string(locationOf(kClients - 1)))) {
        std::printf("the server did not start with its %d devices\n", kClients);
        return 1;
    }
    std::vector<std::unique_ptr<ProtocolClient>> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.push_back(std::make_unique<ProtocolClient>("127.0.0.1", server.port()));
        clients.back()->sayHello("budget-" + std::to_string(i));
        if (!clients.back()->bindAndConfigure(locationOf(i))) {
            std::printf("client %d could not bind its device\n", i);
            return 1;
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
    return met && floodMet ? 0 : 1;
}
