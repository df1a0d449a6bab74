// Network server benchmarks, run as root inside a private network namespace:
//
// 1. Round trip of MSG_ECHO through the server (request of 64 B or 64 KiB
//    payload, 41-byte reply) against a raw TCP peer in this process that
//    reads the same request bytes and writes the same reply bytes: the
//    median ratio shows what the server's threads and queues add (target
//    for 64 B: at most 2.0).
// 2. TLS against plain TCP in the same run, two servers alike but for
//    SSLCert: the 64 B echo round trip (target: TLS at most 1.8 times plain)
//    and 64 KiB bulk OUT then IN through the loopback device, 8 in flight,
//    compression off, against what one core deciphering and enciphering
//    the same records with the server's TLS library moves (target: at least
//    45% of it), and beside plain TCP (no target: the cipher holds TLS to a
//    small share of it).
// 3. A client through the relay link against plain TCP in the same run, two
//    servers alike but for the relay: the 64 B echo round trip and the 64 KiB
//    bulk rows as in 2, printed as ratios (no target).
// 4. 500 idle clients keeping alive: the server's resident memory, and that
//    none is dropped.
// The figures of the 64 B echo rows and the bulk rows swing with the
// machine's load: each counts the median of several passes (median_pass.h).
#include "bulk_rounds.h"
#include "loopback_listener.h"
#include "median_pass.h"
#include "openssl_stream.h"
#include "tls_ceiling.h"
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
#include <iterator>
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

// Alternates the two peers round by round, so that a change in the
// machine's load during the run weighs on both alike.
std::pair<double, double> measure(ProtocolClient& server, ProtocolClient& raw, std::uint32_t payload, int rounds)
{
    auto echo = Message::create(MSG_ECHO, payload);
    std::vector<double> serverSamples;
    std::vector<double> rawSamples;
    for (int i = 0; i < rounds + rounds / 10; ++i) {
        const double s = roundTripMicros(server, *echo);
        const double r = roundTripMicros(raw, *echo);
        if (s < 0 || r < 0)
            return {-1, -1};
        if (i >= rounds / 10) {  // the first tenth warms up
            serverSamples.push_back(s);
            rawSamples.push_back(r);
        }
    }
    return {medianMicros(serverSamples), medianMicros(rawSamples)};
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

// The TLS bulk row holds the server to a share of what its TLS library's
// cipher allows on one core. Each round trip the server deciphers the
// records of the OUT and IN requests and enciphers those of their replies,
// and one session's read and write take turns in the library, so however
// many threads serve the connection, its cipher work runs on one core at a
// time: the bytes per second at which one core deciphers and enciphers a
// round trip's records is the most the row can show. The rest of the
// server's work (the socket calls, the frames, the device's copies) shares
// that time. On the 8-core test machine the server moves 53-64% of the
// ceiling (the median pass of 19 runs; no single pass below 50%): 45% leaves
// it room, and a fall-back that costs the row a quarter of its throughput or
// more misses it (a server that spent 40 us more on each full record it
// writes moved 47%, one that spent 100 us more 38%).
constexpr double kOfCeilingTarget = 0.45;

// The 64 KiB bulk row through the TLS server, against the ceiling of its
// cipher and against the plain server; false when the target was missed or
// a step failed.
bool tlsBulkRow(ProtocolClient& tls, ProtocolClient& plain, const OpenSslStream& tlsStream)
{
    const BulkRoundFrames frames = bulkRoundFrames();
    std::vector<std::size_t> deciphered;
    std::vector<std::size_t> enciphered;
    for (const std::size_t request : frames.requests)
        std::ranges::copy(tlsRecords(request), std::back_inserter(deciphered));
    for (const std::size_t reply : frames.replies)
        std::ranges::copy(tlsRecords(reply), std::back_inserter(enciphered));
    std::unique_ptr<TlsCipherCeiling> ceiling;
    try {
        ceiling = std::make_unique<TlsCipherCeiling>(tlsStream.cipherSuite(), deciphered, enciphered);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return false;
    }
    constexpr int kRounds = 3000;
    constexpr int kPasses = 5;
    // TLS, plain TCP and the cipher alone in turn in each pass, so that a
    // change in the machine's load weighs on all alike.
    std::vector<Pass> ofCeiling;
    std::vector<Pass> ofPlain;
    for (int pass = 0; pass < kPasses; ++pass) {
        const double tlsRate = throughput(tls, kRounds);
        const double plainRate = throughput(plain, kRounds);
        const double cipherRate = ceiling->rate(kBulkBytesPerRound, kRounds / 3);
        ofCeiling.push_back({tlsRate, cipherRate});
        ofPlain.push_back({tlsRate, plainRate});
    }
    const Pass held = medianPass(ofCeiling);
    const Pass besidePlain = medianPass(ofPlain);
    const bool failed = std::ranges::any_of(ofCeiling, &Pass::failed) || std::ranges::any_of(ofPlain, &Pass::failed);
    const bool met = !failed && held.ratio() >= kOfCeilingTarget;
    std::printf("  64 KiB bulk OUT then IN, 8 in flight, %d passes of %d round trips, each TLS, TCP, then the cipher:\n",
                kPasses, kRounds);
    std::printf("    TLS against one core deciphering and enciphering its records (%s), median of %d passes (%s%%): "
                "TLS %.1f MB/s, cipher %.1f MB/s, %.0f%% (target >= %.0f%%: %s)\n",
                ceiling->suiteName(), kPasses, passRatios(ofCeiling, 100, 0).c_str(), held.server, held.baseline,
                100 * held.ratio(), 100 * kOfCeilingTarget, verdict(met));
    std::printf("    TLS against plain TCP, median of %d passes (%s%%): TLS %.1f MB/s, TCP %.1f MB/s, %.0f%%\n",
                kPasses, passRatios(ofPlain, 100, 0).c_str(), besidePlain.server, besidePlain.baseline,
                100 * besidePlain.ratio());
    return met;
}

// One pass of a 64 B echo row over the given number of round trips: the
// medians of the server and of its baseline, in microseconds.
using EchoPass = std::function<Pass(int rounds)>;

// A 64 B echo row: passes each on connections of their own, the median pass
// counting. A round trip is one thread wake-up each way, and what that costs
// depends on the cores the threads of a connection wake on: a single run of
// 5000 round trips came out anywhere from 0.3 to 3.7 on the test machine.
// The scheduler places a new connection's threads by their recent load, and
// a TLS handshake leaves the server's thread loaded for a while: measured at
// once, the TLS round trips were three times longer in half the passes. So
// each pass lets its connections settle first, and the median of several
// passes passes over the spells when other work slows one side. Prints the
// row; false when the target was missed or a step failed.
bool echoRow(const char* what, const EchoPass& pass, double target)
{
    constexpr int kPasses = 11;
    constexpr int kRounds = 300;
    const auto passes = runPasses(kPasses, [&] { return pass(kRounds); });
    const Pass held = medianPass(passes);
    const bool met = !held.failed() && held.ratio() <= target;
    std::printf("  64 B %s, median of %d passes of %d (ratios %s): %.1f us against %.1f us, ratio %.2f "
                "(target <= %.1f: %s)\n",
                what, kPasses, kRounds, passRatios(passes).c_str(), held.server, held.baseline, held.ratio(), target,
                verdict(met));
    return met;
}

// A pass of two clients' 64 B echoes on new connections, alternating round
// by round once the connections have settled.
Pass echoPass(ProtocolClient& server, ProtocolClient& baseline, int rounds)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto [serverMicros, baselineMicros] = measure(server, baseline, 64, rounds);
    return {serverMicros, baselineMicros};
}

// The 64 B TLS echo against plain TCP. TLS adds the library's work on a
// record each way and the socket calls around it (a record's header and
// body are read apart, and a read that finds nothing more waits in poll):
// 12-14 us on the 8-core test machine, against a TCP round trip of 23-26 us
// once the connections have settled, 1.50-1.55 in every run and no pass
// above 1.57. 1.8 leaves it room; a fall-back that adds a fifth or more to
// the TLS round trip (a thread hop more, a second pass over each record)
// misses it.
constexpr double kTlsEchoTarget = 1.8;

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
    std::printf("TLS against plain TCP, two servers in the same run (compression off):\n");
    const bool echoMet = echoRow("echo round trip, TLS against TCP", [&](int rounds) {
        ProtocolClient tls(std::make_unique<OpenSslStream>("127.0.0.1", tlsServer.port()));
        ProtocolClient plain("127.0.0.1", plainServer.port());
        return echoPass(tls, plain, rounds);
    }, kTlsEchoTarget);
    ProtocolClient plain("127.0.0.1", plainServer.port());
    auto ownStream = std::make_unique<OpenSslStream>("127.0.0.1", tlsServer.port());
    const OpenSslStream& tlsStream = *ownStream;
    ProtocolClient tls(std::move(ownStream));
    if (!prepareLoopback(plain) || !prepareLoopback(tls)) {
        std::fprintf(stderr, "the loopback device could not be bound\n");
        return false;
    }
    const bool bulkMet = tlsBulkRow(tls, plain, tlsStream);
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
    const auto [relayedMicros, tcpMicros] = measure(*relayed, tcp, 64, 2000);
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

} // namespace

int main()
{
    if (!enterBenchmarkNamespace())
        return 2;
    rlimit files{8192, 8192};
    setrlimit(RLIMIT_NOFILE, &files);

    bool ok = true;
    std::printf("echo round trip (server against a raw TCP peer answering the same bytes):\n");
    ServerProcess server({.settings = {{"PingInterval", "2"}, {"PingTimeout", "10"}}});
    ok = echoRow("echo round trip, server against raw", [&](int rounds) {
        LoopbackPeer peer(serveEcho);
        ProtocolClient raw("127.0.0.1", peer.port());
        ProtocolClient client("127.0.0.1", server.port());
        return echoPass(client, raw, rounds);
    }, 2.0) && ok;
    {
        LoopbackPeer peer(serveEcho);
        ProtocolClient raw("127.0.0.1", peer.port());
        ProtocolClient client("127.0.0.1", server.port());
        const auto [serverMicros, rawMicros] = measure(client, raw, 65536, 1000);
        ok = ok && serverMicros > 0 && rawMicros > 0;
        std::printf("  64 KiB echo request, median of 1000: server %.1f us, raw %.1f us, ratio %.2f\n", serverMicros,
                    rawMicros, serverMicros / rawMicros);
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
    return ok ? 0 : 1;
}
