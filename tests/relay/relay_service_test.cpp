// The relay service in process against the stand-in relay host, on an
// extra loopback address of the test's own network namespace: start and
// stop on the same object again and again, one client at a time, stops
// that come in the middle of a wait or an attempt, and what start refuses.
#include "foundation/base58.h"
#include "foundation/log.h"
#include "foundation/property_store.h"
#include "loopback_addresses.h"
#include "net/connection.h"
#include "net/layout_hello.h"
#include "relay/relay_service.h"
#include "stand_in_relay.h"
#include "support/process.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using namespace layout::relay;

namespace {

struct RecordingPairing : RelayPairing {
    std::mutex mutex;
    std::vector<RelayIntroduction> introductions;
    void introduced(RegisteredCycle&, const RelayIntroduction& introduction) override
    {
        std::lock_guard lock(mutex);
        introductions.push_back(introduction);
    }
    std::size_t count()
    {
        std::lock_guard lock(mutex);
        return introductions.size();
    }
};

class RelayServiceTest : public testing::Test {
protected:
    void SetUp() override
    {
        if (!runningAsRoot())
            GTEST_SKIP() << "needs a network namespace of its own";
        ASSERT_TRUE(addLoopbackAddress("127.0.0.2", 1));
        relay = std::make_unique<StandInRelay>();
        ASSERT_TRUE(openLogFile(dir / "log.txt"));
        set("Rendalo", "1");
        set("RendaloHostname", "127.0.0.1");
        set("RendaloPort", std::to_string(relay->port()));
    }
    void TearDown() override
    {
        closeLog();
        for (const char* key : {"Rendalo", "RendaloHostname", "RendaloPort", "RendaloId", "RendaloPin"})
            propertyStore().removeProperty(key);
    }
    static void set(const char* key, const std::string& value) { propertyStore().setProperty(key, value); }
    static std::string get(const char* key) { return propertyStore().getProperty(key, "-", false).value_or("-"); }
    std::string log() { return readFile(dir / "log.txt"); }

    TempDir dir;
    std::unique_ptr<StandInRelay> relay;
};

TEST_F(RelayServiceTest, StartAndStopAgainAndAgainOnOneObject)
{
    RelayService service(false);
    ASSERT_EQ(service.name(), "Rendalo Service");
    ASSERT_TRUE(service.init(nullptr));
    for (std::size_t round = 1; round <= 3; ++round) {
        set("Rendalo", "1");
        service.start();
        service.start();  // already running: no second client
        EXPECT_TRUE(service.running());
        ASSERT_TRUE(relay->waitForCount(kRegister, round, 30s)) << "round " << round;
        service.stop(false);
        EXPECT_FALSE(service.running());
        EXPECT_EQ(get("Rendalo"), "0");
    }
    // Each stop joined its client's threads: all they sent is in the record.
    ASSERT_TRUE(relay->flush());
    EXPECT_EQ(relay->count(kHello), 3u);
    EXPECT_EQ(relay->count(kRegister), 3u);

    const auto received = relay->received();
    const auto& registration = received.back().registration;
    ASSERT_TRUE(registration);
    EXPECT_EQ(endpointText(received.back().from), "127.0.0.2:" + std::to_string(registration->local.port));
    EXPECT_EQ(registration->local.address, 0x7f000002u);
    EXPECT_EQ(registration->role, 1);
    EXPECT_NE(registration->token, 0u);
    const std::string text = log();
    EXPECT_NE(text.find("Your Rendalo Id : " + get("RendaloId")), std::string::npos) << text;
    EXPECT_NE(text.find("Your Rendalo Pin: " + get("RendaloPin")), std::string::npos) << text;

    set("Rendalo", "1");
    service.start();
    ASSERT_TRUE(relay->waitForCount(kRegister, 4, 30s));
    service.stop(true);  // the server's own stop keeps the relay on for the next start
    EXPECT_EQ(get("Rendalo"), "1");
}

TEST_F(RelayServiceTest, TriesAtMostEightInterfaceAddressesInTheirOrder)
{
    for (int n = 3; n <= 10; ++n)
        ASSERT_TRUE(addLoopbackAddress("127.0.0." + std::to_string(n), n));
    relay->faults().refuseAll = true;
    RelayService service(false);
    ASSERT_TRUE(service.init(nullptr));
    service.start();
    // The hello after the eighth refusal starts the next round (after its
    // wait) from the first address again: a ninth address would come first.
    ASSERT_TRUE(relay->waitForCount(kHello, 9, 60s));
    service.stop(true);
    std::vector<std::string> sources;
    for (const auto& r : relay->received()) {
        if (r.type == kHello && sources.size() < 9)
            sources.push_back(endpointText(r.from).substr(0, endpointText(r.from).find(':')));
    }
    EXPECT_EQ(sources, (std::vector<std::string>{"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.6",
                                                 "127.0.0.7", "127.0.0.8", "127.0.0.9", "127.0.0.2"}));
}

// Every client hears of the relay going on and off, with its identity.
TEST_F(RelayServiceTest, StartAndStopTellEveryClient)
{
    auto connection = std::make_unique<Connection>();
    connection->id = 1;
    connectionList().push(std::move(connection));
    const auto told = [] {
        std::unique_ptr<Message> message;
        withConnection(1, [&](Connection& c) { message = c.transmitter->takeQueued(); });
        return message ? layout::ServerInfo::decode(message->payload()) : std::nullopt;
    };
    RelayService service(false);
    ASSERT_TRUE(service.init(nullptr));
    service.start();
    const auto on = told();
    service.stop(false);
    const auto off = told();
    service.stop(false);  // nothing runs: nobody is told
    const auto nothing = told();
    connectionList().clear();

    ASSERT_TRUE(on && off);
    EXPECT_TRUE(on->relay.on);
    EXPECT_FALSE(off->relay.on);
    EXPECT_EQ(std::vector<std::uint8_t>(on->relay.id.begin(), on->relay.id.end()), base58Decode(get("RendaloId"), 16));
    EXPECT_EQ(std::vector<std::uint8_t>(on->relay.pin.begin(), on->relay.pin.end()), base58Decode(get("RendaloPin"), 4));
    EXPECT_EQ(off->relay.id, on->relay.id);
    EXPECT_FALSE(nothing);
}

TEST_F(RelayServiceTest, StopEndsAWaitOrAnAttemptInProgress)
{
    RelayService service(false);
    ASSERT_TRUE(service.init(nullptr));
    for (const bool silent : {false, true}) {
        relay->faults().refuseAll = !silent;
        relay->faults().silent = silent;
        const std::size_t hellos = relay->count(kHello), registrations = relay->count(kRegister);
        set("Rendalo", "1");
        service.start();
        ASSERT_TRUE(relay->waitForCount(kHello, hellos + 1, 30s));
        if (!silent) {
            // Refused: the attempt is over once its socket is closed, and
            // the 10-second wait follows.
            ASSERT_TRUE(relay->waitForCount(kRegister, registrations + 1, 30s));
            const auto received = relay->received();
            const auto refused =
                std::find_if(received.rbegin(), received.rend(), [](const auto& r) { return r.type == kRegister; });
            const sockaddr_in attempt = refused->from;
            ASSERT_TRUE(waitUntil([&] { return !udpBound(attempt); }, 30s));
        }
        // Silent: the attempt waits up to a second for the answer to its hello.
        const auto before = std::chrono::steady_clock::now();
        service.stop(false);
        // Far less than the wait: a stop never sits out the 10 seconds.
        EXPECT_LT(std::chrono::steady_clock::now() - before, 8s) << (silent ? "attempt" : "wait");
        EXPECT_FALSE(service.running());
    }
}

TEST_F(RelayServiceTest, StartsOnlyWhenSwitchedOnAndWithUsableSettings)
{
    EXPECT_EQ(RelayService(true).name(), "Rendalo SSL Service");
    RelayService service(false);
    EXPECT_EQ(service.name(), "Rendalo Service");
    ASSERT_TRUE(service.init(nullptr));
    const struct {
        const char* key;
        std::string value;
        const char* line;
    } cases[] = {
        {"Rendalo", "true", nullptr},
        {"Rendalo", "", nullptr},
        {"RendaloHostname", std::string(255, 'h'), "Error, RendaloHostname is longer than 254 characters"},
        {"RendaloPort", "123456789", "Error, RendaloPort is longer than 8 characters"},
    };
    for (const auto& c : cases) {
        set("Rendalo", "1");
        set("RendaloHostname", "127.0.0.1");
        set("RendaloPort", std::to_string(relay->port()));
        set(c.key, c.value);
        service.start();
        EXPECT_FALSE(service.running()) << c.key << "=" << c.value;
        if (c.line) {
            EXPECT_NE(log().find(c.line), std::string::npos) << log();
        }
        service.stop(false);  // nothing to stop: no setting changes
        EXPECT_EQ(get(c.key), c.value);
    }
    // Switched off, start says nothing; the refused settings come after
    // the identity lines.
    const std::string text = log();
    std::size_t idLines = 0;
    for (auto at = text.find("Your Rendalo Id"); at != std::string::npos; at = text.find("Your Rendalo Id", at + 1))
        ++idLines;
    EXPECT_EQ(idLines, 2u);
    ASSERT_TRUE(relay->flush());
    EXPECT_TRUE(relay->received().empty());
}

TEST_F(RelayServiceTest, IntroductionsReachThePairingSeam)
{
    auto pairing = std::make_unique<RecordingPairing>();
    RecordingPairing& seen = *pairing;
    RelayService service(false, std::move(pairing));
    ASSERT_TRUE(service.init(nullptr));
    service.start();
    // The registration's answer has left: what follows waits in the socket
    // for the cycle's receive thread, behind it.
    ASSERT_TRUE(relay->waitForCount(kRegister, 1, 30s));
    ASSERT_TRUE(relay->notice({"first", "second"}));
    Introduce stray;
    stray.first = {0x7f000006, 6000};
    ASSERT_TRUE(relay->introduce(stray, kDatagramSize + 1));  // one byte too many: not a datagram of the relay's
    Introduce introduce;
    introduce.first = {0x7f000005, 4000};
    introduce.second = {0xffffffff, 5000};  // broadcast: never punched
    ASSERT_TRUE(relay->introduce(introduce));
    ASSERT_TRUE(waitUntil([&] { return seen.count() == 1; }));
    {
        std::lock_guard lock(seen.mutex);
        ASSERT_EQ(seen.introductions[0].endpoints.size(), 1u);
        EXPECT_EQ(ntohs(seen.introductions[0].endpoints[0].sin_port), 4000);
    }
    service.stop(true);
}

} // namespace
