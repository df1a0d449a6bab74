// Transfer benchmarks, run as root inside a private network namespace,
// through the server to the simulated bus's loopback device. Each row holds
// the server to its floor, measured in the same run: a peer in a process of
// its own that makes the same thread hand-offs and the same copies of the
// data as the server's path, and nothing else (floor_peer.h), so that a
// machine whose threads wake slowly slows the floor as much as the server.
// Each row prints its ratio to a raw TCP peer in this process as well,
// without a target: one thread that reads the same request frames and
// answers with frames of the replies' size.
//
// 1. Latency: a 64-byte bulk OUT and the bulk IN that brings it back, one
//    round trip at a time, with CompressionLimit at its default, in 9
//    passes half a second apart, each alternating the server, the floor and
//    the raw peer round trip by round trip: the median pass's ratio to the
//    floor (target at most 1.25). The round trip's OUT and IN each cross
//    two threads in the server, so the floor's four hand-offs are most of
//    it; the server's bookkeeping comes on top: 1.09-1.15 times the floor
//    on the 8-core test machine, whose threads take 12-20 us to wake (1.20
//    on two of its cores). A server that spent 20 us more on each request
//    it hands to the bus (a throw-away build) took 1.30-1.41 times the
//    floor there.
// 2. Throughput: 64 KiB bulk OUT then IN with 8 round trips in flight, with
//    CompressionLimit at its default and with compression off, in 5 passes
//    of the server, the floor and the raw peer in turn: the median pass's
//    ratio to the floor (target without compression: at least 65%; 81-101%
//    on the test machine).
#include "bulk_rounds.h"
#include "floor_process.h"
#include "loopback_listener.h"
#include "median_pass.h"
#include "net/frame_assembler.h"
#include "net/layout_transfers.h"
#include "support/isolation.h"
#include "support/protocol_client.h"
#include "support/server_process.h"
#include "support/temp_dir.h"

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// A peer that answers bulk requests as the server would, without a device:
// an OUT with a 4-byte reply, an IN with the bytes of the oldest OUT not yet
// read back. Replies are compressed as the server's would be.
void serveBulk(int fd, std::int32_t compressionLimit)
{
    FrameEncoder encoder(compressionLimit);
    FrameReader reader;
    std::deque<std::vector<std::uint8_t>> stored;
    std::vector<std::uint8_t> buffer(1 << 16);
    for (;;) {
        const ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
        if (n <= 0)
            return;
        reader.feed({buffer.data(), static_cast<std::size_t>(n)});
        while (auto request = reader.next()) {
            const auto bulk = layout::BulkTransferRequest::decode(request->payload());
            if (!bulk)
                return;
            auto reply = layout::BulkTransferReply::create(*request, *bulk, false);
            layout::BulkTransferReply::complete(*reply, 0, bulk->length, false);
            if (bulk->in() && !stored.empty()) {
                std::copy_n(stored.front().begin(), std::min<std::size_t>(bulk->length, stored.front().size()),
                            layout::BulkTransferReply::inData(*reply));
                stored.pop_front();
            } else if (!bulk->in()) {
                stored.emplace_back(bulk->outData.begin(), bulk->outData.end());
            }
            if (!sendAll(fd, encoder.encode(*reply)))
                return;
        }
    }
}

// Sends OUT then IN and waits for both replies; false when one is missing
// or the data did not come back.
bool roundTrip(ProtocolClient& c, Message& out, Message& in, const std::vector<std::uint8_t>& data)
{
    c.send(out);
    c.send(in);
    auto outReply = c.receiveType(MSG_BULK_TRANSFER_REPLY, std::chrono::seconds(10));
    auto inReply = outReply ? c.receiveType(MSG_BULK_TRANSFER_REPLY, std::chrono::seconds(10)) : nullptr;
    return inReply && cameBack(*inReply, data);
}

double median(std::vector<double> samples)
{
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
}

constexpr int kLatencyPasses = 9;
constexpr int kLatencyRounds = 500;
constexpr int kThroughputPasses = 5;
constexpr int kThroughputRounds = 3000;
// The thread hand-offs of a round trip through the server: its OUT and its
// IN each cross two threads.
constexpr int kHandOffs = 4;
// The server against its floor (see the opening comment).
constexpr double kLatencyTarget = 1.25;
constexpr double kThroughputTarget = 0.65;

// The three peers of a row, in the order each round or pass measures them.
struct Peers {
    ProtocolClient& server;
    ProtocolClient& floor;
    ProtocolClient& raw;
};

// Microseconds of one round trip; negative when it failed.
double roundTripMicros(ProtocolClient& c, Message& out, Message& in, const std::vector<std::uint8_t>& data)
{
    const auto start = Clock::now();
    if (!roundTrip(c, out, in, data))
        return -1;
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// The median round trip of each peer, alternating them round by round, so
// that a change in the machine's load during the pass weighs on all alike.
Pass latency(const Peers& peers, int rounds)
{
    const auto data = randomBytes(64, 1);
    auto out = bulkRequest(0x01, 64, data);
    auto in = bulkRequest(0x81, 64, {});
    std::vector<double> samples[3];
    ProtocolClient* clients[3] = {&peers.server, &peers.floor, &peers.raw};
    for (int i = 0; i < rounds + rounds / 10; ++i) {
        for (int peer = 0; peer < 3; ++peer) {
            const double micros = roundTripMicros(*clients[peer], *out, *in, data);
            if (micros < 0)
                return {};
            if (i >= rounds / 10)  // the first tenth warms up
                samples[peer].push_back(micros);
        }
    }
    return {median(samples[0]), median(samples[1]), median(samples[2])};
}

// The 64 B round trip row; false when the target was missed or a step
// failed.
bool latencyRow(const Peers& peers)
{
    // The figure still swings with the machine's load (single passes came
    // out from 0.88 to 1.17 times the floor on the test machine), so the
    // median of passes half a second apart counts.
    const auto passes = runPasses(
        kLatencyPasses, [&] { return latency(peers, kLatencyRounds); }, std::chrono::milliseconds(500));
    if (!measured("64 B bulk OUT+IN round trip", passes))
        return false;
    const Pass held = medianPass(passes);
    const bool met = held.ratio() <= kLatencyTarget;
    std::printf("  64 B bulk OUT+IN round trip, median of %d passes of %d round trips (server/floor: %s; "
                "server/raw: %s):\n",
                kLatencyPasses, kLatencyRounds, passRatios(passes).c_str(),
                passRatios(passes, 1, 2, &Pass::rawRatio).c_str());
    std::printf("    server %.1f us, floor %.1f us (%d hand-offs, %.1f us each beyond raw), raw %.1f us: "
                "server/floor %.2f (target <= %.2f: %s), server/raw %.2f\n",
                held.server, held.floor, kHandOffs, (held.floor - held.raw) / kHandOffs, held.raw, held.ratio(),
                kLatencyTarget, verdict(met), held.rawRatio());
    return met;
}

// The 64 KiB row; its target counts only with `target` set. False when a
// step failed or the target was missed.
bool throughputRow(const Peers& peers, bool target)
{
    const auto passes =
        throughputPasses(peers.server, peers.floor, peers.raw, kThroughputRounds, kThroughputPasses);
    if (!measured("64 KiB bulk OUT then IN", passes))
        return false;
    const Pass held = medianPass(passes);
    const bool met = held.ratio() >= kThroughputTarget;
    std::printf("  64 KiB bulk OUT then IN, 8 in flight, median of %d passes of %d round trips (server/floor: %s%%; "
                "server/raw: %s%%):\n",
                kThroughputPasses, kThroughputRounds, passRatios(passes, 100, 0).c_str(),
                passRatios(passes, 100, 0, &Pass::rawRatio).c_str());
    std::printf("    server %.1f MB/s, floor %.1f MB/s, raw %.1f MB/s: server/floor %.0f%%", held.server, held.floor,
                held.raw, 100 * held.ratio());
    if (target)
        std::printf(" (target >= %.0f%%: %s)", 100 * kThroughputTarget, verdict(met));
    std::printf(", server/raw %.0f%%\n", 100 * held.rawRatio());
    return met || !target;
}

// Every row; false when a target was missed or a step failed.
bool runRows()
{
    TempDir dir;
    writeFile(dir / "bus.json", kOneLoopbackBus);
    bool ok = true;
    std::printf("this machine: %.1f us per hand-off between threads through a condition variable\n",
                handOffMicros());

    for (const bool compression : {true, false}) {
        const std::int32_t limit = compression ? 384 : -1;
        ServerOptions options{.settings = {}, .env = {{"TLUSBD_SIM_BUS", dir / "bus.json"}}};
        if (!compression)
            options.settings["CompressionLimit"] = "-1";
        ServerProcess server(options);
        if (!server.waitForLog("at address 336592896")) {
            std::fprintf(stderr, "the loopback device did not appear\n");
            return false;
        }
        ProtocolClient client("127.0.0.1", server.port());
        if (!prepareLoopback(client)) {
            std::fprintf(stderr, "the loopback device could not be bound\n%s", server.log().c_str());
            return false;
        }
        std::printf("%s (CompressionLimit %d):\n", compression ? "compression at its default" : "compression off",
                    limit);
        const FloorProcess floorPeer(limit);
        LoopbackPeer rawPeer([limit](int fd) { serveBulk(fd, limit); });
        ProtocolClient floor("127.0.0.1", floorPeer.port());
        ProtocolClient raw("127.0.0.1", rawPeer.port());
        const Peers peers{client, floor, raw};
        if (compression)
            ok = latencyRow(peers) && ok;
        ok = throughputRow(peers, !compression) && ok;
        server.stop();
    }
    return ok;
}

} // namespace

int main(int argc, char** argv)
{
    return benchmarkMain(argc, argv, runRows);
}
