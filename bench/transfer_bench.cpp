// Transfer benchmarks, run as root inside a private network namespace,
// through the server to the simulated bus's loopback device:
//
// 1. Latency: a 64-byte bulk OUT and the bulk IN that brings it back, one
//    round trip at a time, against a raw TCP peer in this process that reads
//    the same request frames and answers with frames of the replies' size:
//    the median ratio (target at most 3.0).
// 2. Throughput: 64 KiB bulk OUT then IN with 8 round trips in flight, with
//    CompressionLimit at its default and with compression off, beside the
//    raw peer moving the same bytes (target without compression: at least
//    40% of it).
#include "bulk_rounds.h"
#include "loopback_listener.h"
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
        if (compression) {
            LoopbackPeer peer([limit](int fd) { serveBulk(fd, limit); });
            ProtocolClient raw("127.0.0.1", peer.port());
            const auto [serverMicros, rawMicros] = latency(client, raw, 5000);
            const double ratio = serverMicros / rawMicros;
            const bool met = serverMicros > 0 && rawMicros > 0 && ratio <= 3.0;
            ok = ok && met;
            std::printf("  64 B bulk OUT+IN round trip, median of 5000: server %.1f us, raw %.1f us, ratio %.2f "
                        "(target <= 3.0: %s)\n",
                        serverMicros, rawMicros, ratio, verdict(met));
        }
        LoopbackPeer peer([limit](int fd) { serveBulk(fd, limit); });
        ProtocolClient raw("127.0.0.1", peer.port());
        constexpr int kRounds = 3000;
        constexpr int kPasses = 5;
        // Alternating passes, so that a change in the machine's load weighs
        // on both alike; the median pass of each counts.
        std::vector<double> serverRates;
        std::vector<double> rawRates;
        for (int pass = 0; pass < kPasses; ++pass) {
            serverRates.push_back(throughput(client, kRounds));
            rawRates.push_back(throughput(raw, kRounds));
        }
        const bool failed = std::ranges::any_of(serverRates, [](double r) { return r < 0; }) ||
                            std::ranges::any_of(rawRates, [](double r) { return r < 0; });
        const double serverRate = failed ? -1 : median(serverRates);
        const double rawRate = failed ? -1 : median(rawRates);
        const double share = serverRate / rawRate;
        std::printf("  64 KiB bulk OUT then IN, 8 in flight, median of %d passes of %d round trips: server %.1f MB/s, "
                    "raw %.1f MB/s, %.0f%%",
                    kPasses, kRounds, serverRate, rawRate, 100 * share);
        if (!compression) {
            const bool met = serverRate > 0 && rawRate > 0 && share >= 0.4;
            ok = ok && met;
            std::printf(" (target >= 40%%: %s)", verdict(met));
        }
        std::printf("\n");
        server.stop();
    }
    return ok ? 0 : 1;
}
