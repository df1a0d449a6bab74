// Network server benchmarks, run as root inside a private network namespace.
// The speed rows hold the server to a floor measured in the same run: a
// peer in a process of its own that makes the same thread hand-offs and the
// same copies of the data as the server's path for the request, and nothing
// else (floor_peer.h), so that a machine whose threads wake slowly slows the
// floor as much as the server, while a server that falls back (a thread hop
// more, a copy more, a busy wait) falls behind its floor. Each row prints,
// without a target, its ratio to a raw TCP peer in this process as well
// (the TLS rows: to the plain server).
//
// 1. Round trip of MSG_ECHO through the server (request of 64 B or 64 KiB
//    payload, 41-byte reply). For 64 B, against its floor: a peer that reads
//    into an inbox, decodes the frame, makes the reply and sends it on the
//    one thread, as the server's receive thread does (target: at most 1.3
//    times the floor); beside a raw TCP peer that reads the request's bytes
//    and writes a reply frame made once. For 64 KiB, against the raw peer
//    (no target).
// 2. TLS, two servers alike but for SSLCert in the same run, a plain one
//    beside it. The 64 B echo round trip against the same floor over a
//    session of the server's TLS library (tls_floor.h), which deciphers
//    and enciphers the same records with the same socket calls around them
//    (target: at most 1.3 times the floor). 64 KiB bulk OUT then IN through
//    the loopback device, 8 in flight, compression off, against the floor's
//    three threads over such a session: the same hand-offs and copies as
//    the server, the same cipher work (target: at least 75% of the
//    floor's). Both beside the plain server (no target).
// 3. A client through the relay link against plain TCP in the same run, two
//    servers alike but for the relay: the 64 B echo round trip and the 64 KiB
//    bulk rows as in 2, printed as ratios (no target).
// 4. 500 idle clients keeping alive: the server's resident memory, and that
//    none is dropped.
// The figures of the 64 B echo rows and the bulk rows swing with the
// machine's load: each counts the median of several passes (median_pass.h).
#include "bulk_rounds.h"
#include "floor_process.h"
#include "loopback_listener.h"
#include "median_pass.h"
#include "openssl_stream.h"
#include "net/frame_codec.h"
#include "support/hostile_clients.h"
#include "support/isolation.h"
#include "support/protocol_client.h"
#include "support/server_process.h"
#include "support/temp_dir.h"
#include "support/test_certs.h"
#include "relay/loopback_addresses.h"
#include "relay/relayed_client.h"
#include "relay/stand_in_relay.h"

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <functional>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

bool readAll(int fd, std::uint8_t* data, std::size_t length)
{
    while (length) {
        const ssize_t n = recv(fd, data, length, 0);
        if (n <= 0)
            return false;
        data += n;
        length -= static_cast<std::size_t>(n);
    }
    return true;
}

// A peer that answers each framed request with a fixed 41-byte frame.
void serveEcho(int fd)
{
    auto reply = Message::create(MSG_ECHO_REPLY, 0);
    FrameEncoder encoder(384);
    const auto replyFrame = encoder.encode(*reply);
    std::vector<std::uint8_t> body;
    for (;;) {
        std::array<std::uint8_t, 8> prefix{};
        if (!readAll(fd, prefix.data(), prefix.size()))
            break;
        body.resize(frameBodySize(parseFramePrefix(prefix)));
        if (!readAll(fd, body.data(), body.size()))
            break;
        send(fd, replyFrame.data(), replyFrame.size(), MSG_NOSIGNAL);
    }
}

double medianMicros(std::vector<double> samples)
{
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
}

double roundTripMicros(ProtocolClient& client, Message& echo)
{
    const auto start = Clock::now();
    client.send(echo);
    if (!client.receiveType(MSG_ECHO_REPLY))
        return -1;
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// The median round trip of each client, alternating them round by round,
// so that a change in the machine's load during the run weighs on all alike;
// all -1 when one failed.
std::vector<double> measure(const std::vector<ProtocolClient*>& clients, std::uint32_t payload, int rounds)
{
    auto echo = Message::create(MSG_ECHO, payload);
    std::vector<std::vector<double>> samples(clients.size());
    for (int i = 0; i < rounds + rounds / 10; ++i) {
        for (std::size_t c = 0; c < clients.size(); ++c) {
            const double micros = roundTripMicros(*clients[c], *echo);
            if (micros < 0)
                return std::vector<double>(clients.size(), -1);
            if (i >= rounds / 10)  // the first tenth warms up
                samples[c].push_back(micros);
        }
    }
    std::vector<double> medians;
    for (auto& each : samples)
        medians.push_back(medianMicros(std::move(each)));
    return medians;
}

double median(std::vector<double> samples)
{
    return samples.empty() ? -1 : medianMicros(std::move(samples));
}

// Bulk throughput of two clients in alternating passes, the median pass of
// each; -1 for both when a pass failed.
std::pair<double, double> alternatingThroughput(ProtocolClient& a, ProtocolClient& b, int rounds, int passes)
{
    std::vector<double> aRates;
    std::vector<double> bRates;
    for (int pass = 0; pass < passes; ++pass) {
        aRates.push_back(throughput(a, rounds));
        bRates.push_back(throughput(b, rounds));
    }
    const auto negative = [](double r) { return r < 0; };
    if (std::ranges::any_of(aRates, negative) || std::ranges::any_of(bRates, negative))
        return {-1, -1};
    return {median(aRates), median(bRates)};
}

// The share of its floor the TLS bulk row holds the server to: 90-109% in
// every pass of six runs on the 8-core test machine. The cipher's work on each record
// is most of the row, the server's and the floor's alike, so a fall-back
// that adds to the work per record (a second pass over it, a wait after
// each) shows.
constexpr double kTlsBulkTarget = 0.75;

// The 64 KiB bulk row through the TLS server, against its floor and beside
// the plain server; false when the target was missed or a step failed.
bool tlsBulkRow(ProtocolClient& tls, ProtocolClient& floor, ProtocolClient& plain, const std::string& suites)
{
    constexpr int kRounds = 3000;
    constexpr int kPasses = 5;
    const auto passes = throughputPasses(tls, floor, plain, kRounds, kPasses);
    if (!measured("64 KiB bulk OUT then IN over TLS", passes))
        return false;
    const Pass held = medianPass(passes);
    const bool met = held.ratio() >= kTlsBulkTarget;
    std::printf("  64 KiB bulk OUT then IN, 8 in flight, median of %d passes of %d round trips, each TLS, its floor, "
                "then TCP (%s) (TLS/floor: %s%%; TLS/TCP: %s%%):\n",
                kPasses, kRounds, suites.c_str(), passRatios(passes, 100, 0).c_str(),
                passRatios(passes, 100, 0, &Pass::rawRatio).c_str());
    std::printf("    TLS %.1f MB/s, floor %.1f MB/s, TCP %.1f MB/s: TLS/floor %.0f%% (target >= %.0f%%: %s), "
                "TLS/TCP %.0f%%\n",
                held.server, held.floor, held.raw, 100 * held.ratio(), 100 * kTlsBulkTarget, verdict(met),
                100 * held.rawRatio());
    return met;
}

// One pass of a 64 B echo row over the given number of round trips: the
// medians of the server, its floor and the raw peer, in microseconds.
using EchoPass = std::function<Pass(int rounds)>;

// A 64 B echo row: passes each on connections of their own, the median pass
// counting. A round trip is one thread wake-up each way, and what that costs
// depends on the cores the threads of a connection wake on: a single run of
// 5000 round trips came out anywhere from 0.3 to 3.7 times the raw peer's on
// the test machine. The scheduler places a new connection's threads by
// their recent load, and a TLS handshake leaves the server's thread loaded
// for a while: measured at once, the TLS round trips were three times
// longer in half the passes. So each pass lets its connections settle
// first, and the median of several passes passes over the spells when other
// work slows one side. `raw` names the raw peer in the row. Prints the row;
// false when the target was missed or a step failed.
bool echoRow(const char* what, const char* raw, const EchoPass& pass, double target)
{
    constexpr int kPasses = 11;
    constexpr int kRounds = 300;
    const auto passes = runPasses(kPasses, [&] { return pass(kRounds); });
    if (!measured((std::string("64 B ") + what).c_str(), passes))
        return false;
    const Pass held = medianPass(passes);
    const bool met = held.ratio() <= target;
    std::printf("  64 B %s, median of %d passes of %d (server/floor: %s; server/%s: %s):\n", what, kPasses, kRounds,
                passRatios(passes).c_str(), raw, passRatios(passes, 1, 2, &Pass::rawRatio).c_str());
    std::printf("    server %.1f us, floor %.1f us, %s %.1f us: server/floor %.2f (target <= %.1f: %s), "
                "server/%s %.2f\n",
                held.server, held.floor, raw, held.raw, held.ratio(), target, verdict(met), raw, held.rawRatio());
    return met;
}

// A pass of three clients' 64 B echoes on new connections, alternating
// round by round once the connections have settled.
Pass echoPass(ProtocolClient& server, ProtocolClient& floor, ProtocolClient& raw, int rounds)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::vector<double> medians = measure({&server, &floor, &raw}, 64, rounds);
    return {medians[0], medians[1], medians[2]};
}

// The 64 B echo rows hold the server to 1.3 times its floor. The echo
// crosses no thread in the server, so the floor is the server's own path
// less its bookkeeping (the connection look-ups, the budget, the dispatch
// and transmit queues' locks): on the 8-core test machine the median pass
// was 1.03-1.07 times the floor over TCP and 1.08-1.11 over TLS in eight
// runs (single passes 0.7-1.5). A fall-back that adds a thread hop or a second pass over
// the record takes a wake-up or the cipher's work again, a third or more
// of the round trip.
constexpr double kEchoTarget = 1.3;

// The TLS rows; false when a target was missed or a step failed.
bool tlsAgainstPlain()
{
    TempDir dir;
    writeFile(dir / "bus.json", kOneLoopbackBus);
    ServerOptions plainOptions{.settings = {{"PingInterval", "2"}, {"PingTimeout", "10"}, {"CompressionLimit", "-1"}},
                               .env = {{"TLUSBD_SIM_BUS", dir / "bus.json"}}};
    ServerOptions tlsOptions = plainOptions;
    tlsOptions.settings["SSLCert"] = testCertificates().serverFile;
    tlsOptions.settings["SSLPort"] = "0";
    ServerProcess plainServer(plainOptions);
    ServerProcess tlsServer(tlsOptions);
    if (!plainServer.waitForLog("at address 336592896") || !tlsServer.waitForLog("at address 336592896")) {
        std::fprintf(stderr, "the loopback device did not appear\n");
        return false;
    }
    const FloorProcess floorPeer(-1, testCertificates().serverFile);
    std::printf("TLS against its floor, beside plain TCP: two servers alike but for SSLCert in the same run "
                "(compression off):\n");
    const bool echoMet = echoRow("echo round trip", "TCP", [&](int rounds) {
        ProtocolClient tls(std::make_unique<OpenSslStream>("127.0.0.1", tlsServer.port()));
        ProtocolClient floor(std::make_unique<OpenSslStream>("127.0.0.1", floorPeer.port()));
        ProtocolClient plain("127.0.0.1", plainServer.port());
        return echoPass(tls, floor, plain, rounds);
    }, kEchoTarget);
    ProtocolClient plain("127.0.0.1", plainServer.port());
    auto tlsStream = std::make_unique<OpenSslStream>("127.0.0.1", tlsServer.port());
    auto floorStream = std::make_unique<OpenSslStream>("127.0.0.1", floorPeer.port());
    const std::string suites = "server " + tlsStream->cipherSuiteName() + ", floor " + floorStream->cipherSuiteName();
    ProtocolClient tls(std::move(tlsStream));
    ProtocolClient floor(std::move(floorStream));
    if (!prepareLoopback(plain) || !prepareLoopback(tls)) {
        std::fprintf(stderr, "the loopback device could not be bound\n");
        return false;
    }
    const bool bulkMet = tlsBulkRow(tls, floor, plain, suites);
    plainServer.stop();
    tlsServer.stop();
    return echoMet && bulkMet;
}

// The relayed rows; false when a step failed.
bool relayedAgainstTcp()
{
    if (!addLoopbackAddress("127.0.0.2", 1)) {
        std::fprintf(stderr, "no address for the relay to register from\n");
        return false;
    }
    TempDir dir;
    writeFile(dir / "bus.json", kOneLoopbackBus);
    StandInRelay relay;
    ServerOptions tcpOptions{.settings = {{"PingInterval", "2"}, {"PingTimeout", "10"}, {"CompressionLimit", "-1"}},
                             .env = {{"TLUSBD_SIM_BUS", dir / "bus.json"}}};
    ServerOptions relayOptions = tcpOptions;
    relayOptions.settings["Rendalo"] = "1";
    relayOptions.settings["RendaloHostname"] = "127.0.0.1";
    relayOptions.settings["RendaloPort"] = std::to_string(relay.port());
    ServerProcess tcpServer(tcpOptions);
    ServerProcess relayServer(relayOptions);
    if (!tcpServer.waitForLog("at address 336592896") || !relayServer.waitForLog("at address 336592896") ||
        !relay.waitForCount(layout::relay::kRegister, 1, std::chrono::seconds(30))) {
        std::fprintf(stderr, "the loopback device did not appear or the relay saw no registration\n");
        return false;
    }
    std::unique_ptr<ProtocolClient> relayed;
    try {
        relayed = connectRelayed(relay, RelayedPeer::Sequence::PunchFirst);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return false;
    }
    ProtocolClient tcp("127.0.0.1", tcpServer.port());
    std::printf("relay link against plain TCP, two servers in the same run (compression off):\n");
    const std::vector<double> echoes = measure({relayed.get(), &tcp}, 64, 2000);
    const double relayedMicros = echoes[0];
    const double tcpMicros = echoes[1];
    std::printf("  64 B echo round trip, median of 2000: relayed %.1f us, TCP %.1f us, ratio %.2f\n", relayedMicros,
                tcpMicros, relayedMicros / tcpMicros);
    if (!prepareLoopback(*relayed) || !prepareLoopback(tcp)) {
        std::fprintf(stderr, "the loopback device could not be bound\n");
        return false;
    }
    constexpr int kRounds = 1000;
    constexpr int kPasses = 3;
    const auto [relayedRate, tcpRate] = alternatingThroughput(*relayed, tcp, kRounds, kPasses);
    const bool failed = relayedMicros < 0 || tcpMicros < 0 || relayedRate < 0;
    std::printf("  64 KiB bulk OUT then IN, 8 in flight, median of %d passes of %d round trips: relayed %.1f MB/s, "
                "TCP %.1f MB/s, %.0f%%\n",
                kPasses, kRounds, relayedRate, tcpRate, 100 * relayedRate / tcpRate);
    relayServer.stop();
    tcpServer.stop();
    return !failed;
}

// Every row; false when a target was missed or a step failed.
bool runRows()
{
    rlimit files{8192, 8192};
    setrlimit(RLIMIT_NOFILE, &files);
    bool ok = true;
    std::printf("echo round trip (server against its floor, beside a raw TCP peer answering the same bytes):\n");
    ServerProcess server({.settings = {{"PingInterval", "2"}, {"PingTimeout", "10"}}});
    const FloorProcess floorPeer(384);
    ok = echoRow("echo round trip", "raw", [&](int rounds) {
        LoopbackPeer rawPeer(serveEcho);
        ProtocolClient floor("127.0.0.1", floorPeer.port());
        ProtocolClient raw("127.0.0.1", rawPeer.port());
        ProtocolClient client("127.0.0.1", server.port());
        return echoPass(client, floor, raw, rounds);
    }, kEchoTarget) && ok;
    {
        LoopbackPeer peer(serveEcho);
        ProtocolClient raw("127.0.0.1", peer.port());
        ProtocolClient client("127.0.0.1", server.port());
        const std::vector<double> echoes = measure({&client, &raw}, 65536, 1000);
        ok = ok && echoes[0] > 0 && echoes[1] > 0;
        std::printf("  64 KiB echo request, median of 1000: server %.1f us, raw %.1f us, ratio %.2f\n", echoes[0],
                    echoes[1], echoes[0] / echoes[1]);
    }

    ok = tlsAgainstPlain() && ok;
    ok = relayedAgainstTcp() && ok;

    constexpr int kClients = 500;
    std::vector<std::unique_ptr<ProtocolClient>> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.push_back(std::make_unique<ProtocolClient>("127.0.0.1", server.port()));
        clients.back()->sayHello("idle-" + std::to_string(i));
    }
    auto keepAlive = Message::create(MSG_KEEPALIVE, 0);
    long peakKiB = 0;
    const auto end = Clock::now() + std::chrono::seconds(25);
    while (Clock::now() < end) {
        for (auto& client : clients) {
            client->send(*keepAlive);
            while (client->receive(std::chrono::milliseconds(0))) {
            }
        }
        peakKiB = std::max(peakKiB, server.process().residentKiB());
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    // Every idle client must still be served.
    int answered = 0;
    auto echo = Message::create(MSG_ECHO, 0);
    for (auto& client : clients) {
        client->send(*echo);
        answered += client->receiveType(MSG_ECHO_REPLY, std::chrono::seconds(5)) != nullptr;
    }
    const bool nobodyDropped = answered == kClients;
    const bool memoryMet = peakKiB <= 100 * 1024;
    ok = ok && nobodyDropped && memoryMet;
    std::printf("%d idle clients for 25 s: server resident %.1f MiB (target <= 100: %s), still served: %d\n", kClients,
                static_cast<double>(peakKiB) / 1024, memoryMet ? "met" : "MISSED", answered);
    server.stop();
    return ok;
}

} // namespace

int main(int argc, char** argv)
{
    return benchmarkMain(argc, argv, runRows);
}
