// Transfer benchmarks, run as root inside a private network namespace,
// through the server to the simulated bus's loopback device:
//
// 1. Latency: a 64-byte bulk OUT and the bulk IN that brings it back, one
//    round trip at a time, against a raw TCP peer in this process that reads
//    the same request frames and answers with frames of the replies' size:
//    with CompressionLimit at its default, in 9 passes half a second apart,
//    each alternating the two round trip by round trip: the median pass's
//    ratio (target at most 3.0).
// 2. Throughput: 64 KiB bulk OUT then IN with 8 round trips in flight, with
//    CompressionLimit at its default and with compression off, beside the
//    raw peer moving the same bytes, in 5 passes of each in turn: the median
//    pass's ratio (target without compression: at least 40% of it).
#include "bulk_rounds.h"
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

bool writeAll(int fd, std::span<const std::uint8_t> bytes)
{
    while (!bytes.empty()) {
        const ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return true;
}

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
            if (!writeAll(fd, encoder.encode(*reply)))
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

// Alternates the two peers round by round, so that a change in the
// machine's load during the run weighs on both alike.
std::pair<double, double> latency(ProtocolClient& server, ProtocolClient& raw, int rounds)
{
    const auto data = randomBytes(64, 1);
    auto out = bulkRequest(0x01, 64, data);
    auto in = bulkRequest(0x81, 64, {});
    std::vector<double> serverSamples;
    std::vector<double> rawSamples;
    for (int i = 0; i < rounds + rounds / 10; ++i) {
        auto start = Clock::now();
        if (!roundTrip(server, *out, *in, data))
            return {-1, -1};
        const double s = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
        start = Clock::now();
        if (!roundTrip(raw, *out, *in, data))
            return {-1, -1};
        const double r = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
        if (i >= rounds / 10) {  // the first tenth warms up
            serverSamples.push_back(s);
            rawSamples.push_back(r);
        }
    }
    return {median(serverSamples), median(rawSamples)};
}

} // namespace

int main()
{
    if (!enterBenchmarkNamespace())
        return 2;

    TempDir dir;
    writeFile(dir / "bus.json", kOneLoopbackBus);
    bool ok = true;

    for (const bool compression : {true, false}) {
        const std::int32_t limit = compression ? 384 : -1;
        ServerOptions options{.settings = {}, .env = {{"TLUSBD_SIM_BUS", dir / "bus.json"}}};
        if (!compression)
            options.settings["CompressionLimit"] = "-1";
        ServerProcess server(options);
        if (!server.waitForLog("at address 336592896")) {
            std::fprintf(stderr, "the loopback device did not appear\n");
            return 1;
        }
        ProtocolClient client("127.0.0.1", server.port());
        if (!prepareLoopback(client)) {
            std::fprintf(stderr, "the loopback device could not be bound\n%s", server.log().c_str());
            return 1;
        }
        std::printf("%s (CompressionLimit %d):\n", compression ? "compression at its default" : "compression off",
                    limit);
        LoopbackPeer peer([limit](int fd) { serveBulk(fd, limit); });
        ProtocolClient raw("127.0.0.1", peer.port());
        if (compression) {
            // Each pass alternates the two round trip by round trip; the
            // figure still swings with the machine's load (single runs of
            // 5000 round trips came out from 1.7 to 3.0 on the test
            // machine), so the median of passes half a second apart counts.
            const auto passes = runPasses(
                kLatencyPasses,
                [&] {
                    const auto [serverMicros, rawMicros] = latency(client, raw, kLatencyRounds);
                    return Pass{serverMicros, rawMicros};
                },
                std::chrono::milliseconds(500));
            const Pass held = medianPass(passes);
            const bool met = !held.failed() && held.ratio() <= 3.0;
            ok = ok && met;
            std::printf("  64 B bulk OUT+IN round trip, median of %d passes of %d (ratios %s): server %.1f us, "
                        "raw %.1f us, ratio %.2f (target <= 3.0: %s)\n",
                        kLatencyPasses, kLatencyRounds, passRatios(passes).c_str(), held.server, held.baseline,
                        held.ratio(), verdict(met));
        }
        // Alternating passes, so that a change in the machine's load weighs
        // on both alike; the median pass counts.
        const auto passes = runPasses(kThroughputPasses, [&] {
            const double serverRate = throughput(client, kThroughputRounds);
            return Pass{serverRate, throughput(raw, kThroughputRounds)};
        });
        const Pass held = medianPass(passes);
        std::printf("  64 KiB bulk OUT then IN, 8 in flight, median of %d passes of %d round trips (%s%%): "
                    "server %.1f MB/s, raw %.1f MB/s, %.0f%%",
                    kThroughputPasses, kThroughputRounds, passRatios(passes, 100, 0).c_str(), held.server,
                    held.baseline, 100 * held.ratio());
        if (!compression) {
            const bool met = !held.failed() && held.ratio() >= 0.4;
            ok = ok && met;
            std::printf(" (target >= 40%%: %s)", verdict(met));
        }
        std::printf("\n");
        server.stop();
    }
    return ok ? 0 : 1;
}
