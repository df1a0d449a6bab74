// Device administration under concurrency, end to end: list settings that
// several clients change at once, a stop that meets ignore requests still
// running, and what a client's removal leaves of a device's idle time.
#include "admin_fixture.h"
#include "support/hostile_clients.h"

#include <thread>

namespace {

using namespace admintest;

std::unique_ptr<Message> ignore(std::uint16_t productId)
{
    return layout::IgnoreDevice{0x1209, productId, std::nullopt}.encode();
}

std::unique_ptr<Message> unignore(std::uint16_t productId)
{
    char text[16];
    std::snprintf(text, sizeof text, "1209/%x", productId);
    return layout::TextRequest{text}.encode(MSG_UNIGNORE_DEVICE);
}

// The ignored devices as the client reads them; behind everything the
// client sent before, so it also tells that those requests have run.
std::optional<std::string> ignoredDevices(ProtocolClient& c)
{
    c.send(*Message::create(MSG_GET_IGNORED_DEVICES, 0));
    // Hundreds of requests ahead of it may take a loaded machine a while.
    auto answer = c.receiveType(MSG_GET_IGNORED_DEVICES_REPLY, 120s);
    if (!answer)
        return "<no answer>";
    return layout::TextReply::decode(answer->payload()).text;
}

class DeviceAdministrationRaces : public TwoDevices {};

// An ignore runs on the DeviceManager thread and an unignore on the
// client's dispatch thread; each edits the whole list, so neither may
// undo the other's edit. One client adds an entry after another, the other
// adds and removes its own over and over: every entry of the first must
// stay. Devices that are not on the bus keep each request to the list.
TEST_F(DeviceAdministrationRaces, TwoClientsIgnoringAndUnignoringAtOnceLeaveWhatTheirLastRequestsSay)
{
    constexpr int kRounds = 200;
    start({});
    auto adder = client("adder");
    auto toggler = client("toggler");
    std::string expected;
    for (int i = 0; i < kRounds; ++i) {
        char entry[16];
        std::snprintf(entry, sizeof entry, "1209/%x", 0x8000 + i);
        expected += (i ? "," : "") + std::string(entry);
    }
    std::thread adding([&] {
        for (int i = 0; i < kRounds; ++i)
            adder->send(*ignore(static_cast<std::uint16_t>(0x8000 + i)));
    });
    std::thread toggling([&] {
        for (int i = 0; i < kRounds; ++i) {
            toggler->send(*ignore(0x9000));
            toggler->send(*unignore(0x9000));
        }
    });
    adding.join();
    toggling.join();
    ignoredDevices(*toggler);
    EXPECT_EQ(ignoredDevices(*adder), expected);
    ASSERT_EQ(stop(), 0);
    EXPECT_EQ(savedValue("IgnoredDevices"), expected);
}

// The removal of a connection lets its dispatch thread stop waiting for an
// ignore command that is still queued; the stop must let that command end
// before it releases the devices itself, or both release one device. The
// hook refuses every ignore until the marker exists, so the requests keep
// coming until the stop and the ones that run from then on are allowed.
TEST_F(DeviceAdministrationRaces, AStopWhileIgnoreRequestsRunReleasesEachDeviceOnce)
{
    const std::string marker = dir / "allow";
    start({{"OnDeviceIgnore", "echo asked >> '" + hookFile() + "'; test -e '" + marker + "' && exit 1; exit 0"}});
    std::vector<std::unique_ptr<ProtocolClient>> clients;
    for (int i = 0; i < 3; ++i)
        clients.push_back(client("asker" + std::to_string(i)));
    for (int round = 0; round < 100; ++round) {
        for (auto& c : clients) {
            c->send(*ignore(0x7002));
            c->send(*ignore(0x7003));
        }
    }
    ASSERT_TRUE(waitUntil([&] { return !hookLog().empty(); }, 30s)) << server->log();
    writeFile(marker, "");
    ASSERT_EQ(stop(), 0) << server->log();
    for (const std::uint32_t address : {kLoopback, kInterrupt})
        EXPECT_EQ(countInLog(*server, "Unmanaging device " + std::to_string(address) + " "), 1) << server->log();
}

// Only a client's requests count as the device's use: the barrier with
// which the server flushes a removed client's answers is not one.
TEST_F(DeviceAdministrationRaces, TheIdleTimeAfterAClientsRemovalCountsFromItsLastRequest)
{
    start({{"PingTimeout", "2"}});
    {
        auto user = client("user");
        ASSERT_TRUE(user->bindAndConfigure(kLoopback));
        user->abort();
    }
    // The removal comes a time-out (2 s) after the client's last request.
    ASSERT_TRUE(server->waitForLog("Connection 1 successfully removed (reason:timeout)")) << server->log();
    auto asker = client("asker");
    auto request = layout::addressed(MSG_GET_IDLE_TIME, kLoopback, 0);
    asker->send(*request);
    auto idle = asker->receiveType(MSG_GET_IDLE_TIME_REPLY, 10s);
    ASSERT_TRUE(idle);
    const auto seconds = layout::IdleTimeReply::decode(idle->payload())->seconds;
    EXPECT_NE(seconds, layout::IdleTimeReply::kNoOperation);
    EXPECT_GE(seconds, 1u) << server->log();
}

} // namespace
