// The real server registering with the stand-in relay host, both inside
// the test's own network namespace; extra loopback addresses stand in for
// the machine's interfaces. The stand-in's record shows the sequence.
#include "foundation/base58.h"
#include "loopback_addresses.h"
#include "net/layout_admin.h"
#include "net/layout_hello.h"
#include "relay/relay_cycle.h"
#include "stand_in_relay.h"
#include "support/protocol_client.h"
#include "support/regex.h"
#include "support/server_process.h"
#include "support/silent_name_server.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sstream>

using namespace std::chrono_literals;
using namespace layout::relay;

namespace {

class RelayE2e : public testing::Test {
protected:
    void SetUp() override
    {
        if (!runningAsRoot())
            GTEST_SKIP() << "the server runs headless only as root";
    }
    ServerOptions options(std::map<std::string, std::string> more = {})
    {
        ServerOptions o;
        o.settings = {{"Rendalo", "1"}, {"RendaloHostname", "127.0.0.1"}, {"RendaloPort", std::to_string(relay.port())}};
        for (auto& [key, value] : more)
            o.settings[key] = value;
        return o;
    }
    static std::string logged(const ServerProcess& server, const char* label)
    {
        std::smatch match;
        const std::string text = server.log();
        const std::regex line(std::string(label) + "([1-9A-HJ-NP-Za-km-z]+)");
        return std::regex_search(text, match, line) ? match[1].str() : "";
    }
    // Seconds from one record to another.
    static double gap(const StandInRelay::Received& from, const StandInRelay::Received& to)
    {
        return std::chrono::duration<double>(to.at - from.at).count();
    }
    static std::vector<StandInRelay::Received> ofType(const std::vector<StandInRelay::Received>& all, std::uint8_t type)
    {
        std::vector<StandInRelay::Received> some;
        for (const auto& r : all)
            if (r.type == type)
                some.push_back(r);
        return some;
    }

    StandInRelay relay;
};

TEST_F(RelayE2e, IdentityIsLoggedKeptAndToldToClients)
{
    std::string id, pin;
    {
        ServerProcess server(options());
        ASSERT_TRUE(server.waitForLog("Your Rendalo Pin: ")) << server.log();
        id = logged(server, "Your Rendalo Id : ");
        pin = logged(server, "Your Rendalo Pin: ");
        ASSERT_EQ(base58Decode(id, 16).has_value(), true) << id;
        ASSERT_EQ(base58Decode(pin, 4).has_value(), true) << pin;

        ProtocolClient client("127.0.0.1", server.port());
        client.send(*ProtocolClient::hello("relay", "host"));
        const auto reply = client.receiveType(MSG_HELLO_REPLY);
        ASSERT_TRUE(reply);
        const auto decoded = layout::HelloReply::decode(reply->payload());
        ASSERT_TRUE(decoded);
        EXPECT_TRUE(decoded->relay.on);
        EXPECT_EQ(std::vector<std::uint8_t>(decoded->relay.id.begin(), decoded->relay.id.end()), base58Decode(id, 16));
        EXPECT_EQ(std::vector<std::uint8_t>(decoded->relay.pin.begin(), decoded->relay.pin.end()), base58Decode(pin, 4));

        EXPECT_EQ(server.stop(), 0);
        const std::string config = readFile(server.home() / "config.ini");
        EXPECT_NE(config.find("RendaloId=" + id + "\n"), std::string::npos) << config;
        EXPECT_NE(config.find("RendaloPin=" + pin + "\n"), std::string::npos) << config;
        EXPECT_NE(config.find("Rendalo=1\n"), std::string::npos) << config;
    }
    // Only the loopback address: nothing to register from, in the whole
    // life of the server.
    ASSERT_TRUE(relay.flush());
    EXPECT_TRUE(relay.received().empty());

    ServerProcess again(options({{"RendaloId", id}, {"RendaloPin", pin}}));
    ASSERT_TRUE(again.waitForLog("Your Rendalo Pin: "));
    EXPECT_EQ(logged(again, "Your Rendalo Id : "), id);
    EXPECT_EQ(logged(again, "Your Rendalo Pin: "), pin);
    EXPECT_EQ(again.log().find("regenerating"), std::string::npos);
}

TEST_F(RelayE2e, RelayOffByDefaultAndItsHostNeverResolves)
{
    ASSERT_TRUE(addLoopbackAddress("127.0.0.2", 1));
    ServerProcess server(ServerOptions{});
    ServerProcess on(options({{"RendaloHostname", ""}, {"RendaloPort", ""}}));
    ASSERT_TRUE(on.waitForLog("Your Rendalo Pin: "));
    EXPECT_EQ(server.log().find("Your Rendalo"), std::string::npos);
    EXPECT_EQ(on.stop(), 0);
    EXPECT_EQ(server.stop(), 0);
    // Nothing reached the relay host in the whole life of either server.
    ASSERT_TRUE(relay.flush());
    EXPECT_TRUE(relay.received().empty());
}

// A name server that never answers (see support/silent_name_server.h): a
// stop that waited for the lookup would take minutes.
TEST_F(RelayE2e, AStopDoesNotWaitForANameServerThatNeverAnswers)
{
    ASSERT_TRUE(addLoopbackAddress("127.0.0.2", 1));
    SilentNameServer nameServer;
    ServerOptions o = options({{"RendaloHostname", "relay.silent-name-server.test"}});
    o.resolvConf = nameServer.resolvConf();
    ServerProcess server(o);
    ASSERT_NE(server.port(), 0) << server.log();
    ASSERT_TRUE(nameServer.waitForQuery(60s)) << "the relay never asked for its host: " << server.log();

    // Generous for a loaded machine, and far short of the resolver's wait.
    const std::optional<double> stopping = server.stopCleanlyWithin(60);
    ASSERT_TRUE(stopping) << server.log();
    // The stop's length, for a look at a run's results; not an assertion.
    RecordProperty("stop_seconds", std::to_string(*stopping));
    ASSERT_TRUE(relay.flush());
    EXPECT_TRUE(relay.received().empty());
}

// A refusal on the first interface moves on to the second with a new
// socket; the registration there is kept alive every 6 seconds, and a
// keep-alive left unanswered ends it at the next check, after which the
// server registers again at once.
TEST_F(RelayE2e, RegistersFromEachInterfaceInTurnAndKeepsAlive)
{
    ASSERT_TRUE(addLoopbackAddress("127.0.0.2", 1));
    ASSERT_TRUE(addLoopbackAddress("127.0.0.3", 2));
    relay.faults().refuseNext = 1;
    // The server checks for the relay's silence just after it queued the
    // next keep-alive: on a busy machine that one's answer can come back
    // before the check and hide the first one's loss, and the cycle goes
    // on. So the second goes unanswered as well, and the check after it
    // finds the relay silent however the server's threads are scheduled.
    relay.faults().dropKeepAlives = 2;
    ServerProcess server(options());
    // Two keep-alives from one registration, then a new hello.
    const auto index = [](const std::vector<StandInRelay::Received>& all, std::size_t from, auto match) {
        for (std::size_t i = from; i < all.size(); ++i)
            if (match(all[i]))
                return i;
        return all.size();
    };
    const auto isType = [](std::uint8_t type) { return [type](const StandInRelay::Received& r) { return r.type == type; }; };
    std::vector<StandInRelay::Received> all;
    std::size_t ka1 = 0, ka2 = 0, again = 0;
    const bool seen = waitUntil(
        [&] {
            all = relay.received();
            ka1 = index(all, 0, isType(kKeepAlive));
            ka2 = ka1 < all.size() ? index(all, ka1 + 1, isType(kKeepAlive)) : all.size();
            again = ka2 < all.size() ? index(all, ka2 + 1, isType(kHello)) : all.size();
            return again < all.size();
        },
        60s);
    EXPECT_EQ(server.stop(), 0);
    std::string sequence;
    for (const auto& r : all)
        sequence += std::to_string(r.type) + "@" + endpointText(r.from) + " ";
    ASSERT_TRUE(seen) << sequence << server.log();

    // A refusal on the first interface, then the second on a new socket.
    ASSERT_GE(all.size(), 4u);
    EXPECT_EQ(all[0].type, kHello);
    EXPECT_EQ(endpointText(all[0].from).rfind("127.0.0.2:", 0), 0u) << sequence;
    EXPECT_EQ(all[1].type, kRegister);
    EXPECT_EQ(endpointText(all[1].from), endpointText(all[0].from)) << sequence;
    EXPECT_EQ(all[1].status, 0);
    EXPECT_EQ(all[2].type, kHello);
    EXPECT_EQ(endpointText(all[2].from).rfind("127.0.0.3:", 0), 0u) << sequence;

    // The registration the keep-alives belong to.
    std::size_t registered = ka1;
    while (registered > 0 && !(all[registered].type == kRegister && all[registered].status == 1))
        --registered;
    const auto& r = all[registered];
    ASSERT_TRUE(r.registration) << sequence;
    EXPECT_NE(r.registration->token, 0u);
    EXPECT_EQ(endpointText(r.from), "127.0.0.3:" + std::to_string(r.registration->local.port)) << sequence;
    EXPECT_EQ(endpointText(all[ka1].from), endpointText(r.from)) << sequence;
    EXPECT_EQ(endpointText(all[ka2].from), endpointText(r.from)) << sequence;
    // Every 6 seconds after the registration (each at least 5 apart, on a
    // loaded machine maybe more).
    EXPECT_GE(gap(r, all[ka1]), 5.0) << sequence;
    EXPECT_GE(gap(all[ka1], all[ka2]), 5.0) << sequence;
    // Neither was answered: the check after the second finds the relay
    // silent for 9 seconds or more and the server registers again at once,
    // from the first interface, on a new socket.
    EXPECT_GE(gap(r, all[again]), 11.0) << sequence;
    EXPECT_LT(gap(all[ka2], all[again]), 5.0) << sequence;
    EXPECT_EQ(endpointText(all[again].from).rfind("127.0.0.2:", 0), 0u) << sequence;
    EXPECT_NE(endpointText(all[again].from), endpointText(all[0].from));
}

struct Fault {
    const char* name;
    std::atomic<bool> StandInFaults::*flag;
    bool registers;  // whether a registration is sent before the fault shows
};

void PrintTo(const Fault& fault, std::ostream* out)
{
    *out << fault.name;
}

class RelayRetry : public RelayE2e, public testing::WithParamInterface<Fault> {};

// A client with remote administration switches the relay on and off; the
// switch is stored, and the relay host hears nothing more after the stop.
TEST_F(RelayE2e, ClientSwitchesTheRelayOnAndOff)
{
    ASSERT_TRUE(addLoopbackAddress("127.0.0.2", 1));
    ServerProcess server(options({{"Rendalo", "0"}, {"RemoteAdmin", "1"}}));
    ProtocolClient client("127.0.0.1", server.port());
    // Switched off, the relay sent nothing up to here.
    ASSERT_TRUE(relay.flush());
    EXPECT_TRUE(relay.received().empty());

    client.send(*layout::SetRelay{true}.encode());
    ASSERT_TRUE(client.receiveType(MSG_SERVER_INFO));
    ASSERT_TRUE(relay.waitForCount(kRegister, 1, 30s)) << server.log();
    const sockaddr_in first = relay.received().back().from;

    // The stop joins the relay's threads before the server tells the client.
    client.send(*layout::SetRelay{false}.encode());
    ASSERT_TRUE(client.receiveType(MSG_SERVER_INFO));
    ASSERT_TRUE(relay.flush());
    const std::size_t heard = relay.received().size();

    client.send(*layout::SetRelay{true}.encode());
    ASSERT_TRUE(client.receiveType(MSG_SERVER_INFO));
    EXPECT_TRUE(relay.waitForCount(kRegister, 2, 30s)) << server.log();
    // The new registration's first keep-alive, 6 seconds on: the stopped
    // one would have sent its own by then.
    const std::size_t keptAlive = relay.count(kKeepAlive);
    EXPECT_TRUE(relay.waitForCount(kKeepAlive, keptAlive + 1, 30s)) << server.log();
    EXPECT_EQ(server.stop(), 0);
    const auto received = relay.received();
    for (std::size_t i = heard; i < received.size(); ++i)
        EXPECT_FALSE(sameEndpoint(received[i].from, first)) << "from the stopped registration: " << endpointText(first);
    EXPECT_NE(readFile(server.home() / "config.ini").find("Rendalo=1\n"), std::string::npos);
}

// Without a registration on any interface the server tries again 10
// seconds later, saying nothing.
TEST_P(RelayRetry, TriesAgainTenSecondsLater)
{
    ASSERT_TRUE(addLoopbackAddress("127.0.0.2", 1));
    relay.faults().*(GetParam().flag) = true;
    ServerProcess server(options());
    ASSERT_TRUE(relay.waitForCount(kHello, 2, 60s)) << server.log();
    EXPECT_EQ(server.stop(), 0);
    const auto hellos = ofType(relay.received(), kHello);
    EXPECT_GE(gap(hellos[0], hellos[1]), 9.5);
    EXPECT_NE(endpointText(hellos[0].from), endpointText(hellos[1].from));  // a new socket
    EXPECT_EQ(relay.count(kRegister) > 0, GetParam().registers);
    EXPECT_EQ(relay.count(kKeepAlive), 0u);
    // The only error lines are the competing daemons' restart at the stop,
    // which finds no launchctl on this system.
    std::istringstream lines(server.log());
    for (std::string line; std::getline(lines, line);) {
        if (line.find("LOG_ERR") != std::string::npos) {
            EXPECT_NE(line.find("in runAsRoot"), std::string::npos) << line;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Faults, RelayRetry,
                         testing::Values(Fault{"refused", &StandInFaults::refuseAll, true},
                                         Fault{"short", &StandInFaults::shortHelloReply, false},
                                         Fault{"wrongType", &StandInFaults::wrongHelloType, false},
                                         Fault{"silent", &StandInFaults::silent, false}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
