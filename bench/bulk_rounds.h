// Bulk round trips through the loopback device of the simulated bus, as the
// transfer and echo benchmarks measure them.
#pragma once

#include "median_pass.h"
#include "net/layout_transfers.h"
#include "support/protocol_client.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

inline constexpr std::uint32_t kLoopback = 0x14100000;
// What each transfer of throughput() moves, and how many round trips it
// keeps in flight.
inline constexpr std::uint32_t kBulkSize = 64 * 1024;
inline constexpr int kBulkInFlight = 8;

inline std::unique_ptr<Message> bulkRequest(std::uint8_t endpoint, std::uint32_t length, const std::vector<std::uint8_t>& out)
{
    return layout::BulkTransferRequest{endpoint, length, out}.encode(MSG_BULK_TRANSFER, kLoopback);
}

// Whether an IN reply carries exactly the data.
inline bool cameBack(const Message& inReply, const std::vector<std::uint8_t>& data)
{
    const auto reply = layout::BulkTransferReply::decode(inReply.payload());
    return reply && std::ranges::equal(reply->data, data);
}

// The bytes throughput() counts for each round trip: the data, both ways.
inline constexpr double kBulkBytesPerRound = 2.0 * kBulkSize;

// MB/s of data moved (both directions) by 64 KiB round trips, 8 in flight.
inline double throughput(ProtocolClient& c, int rounds)
{
    const auto data = randomBytes(kBulkSize, 2);
    auto out = bulkRequest(0x01, kBulkSize, data);
    auto in = bulkRequest(0x81, kBulkSize, {});
    const auto start = std::chrono::steady_clock::now();
    int sent = 0;
    for (; sent < kBulkInFlight; ++sent) {
        c.send(*out);
        c.send(*in);
    }
    for (int done = 0; done < rounds; ++done) {
        auto outReply = c.receiveType(MSG_BULK_TRANSFER_REPLY, std::chrono::seconds(10));
        auto inReply = outReply ? c.receiveType(MSG_BULK_TRANSFER_REPLY, std::chrono::seconds(10)) : nullptr;
        if (!inReply || !cameBack(*inReply, data))
            return -1;
        if (sent < rounds) {
            c.send(*out);
            c.send(*in);
            ++sent;
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return kBulkBytesPerRound * rounds / seconds / 1e6;
}

// Passes of throughput() through the server, its floor and the raw peer in
// turn, so that a change in the machine's load weighs on all alike; none
// when one failed.
inline std::vector<Pass> throughputPasses(ProtocolClient& server, ProtocolClient& floor, ProtocolClient& raw,
                                          int rounds, int count)
{
    return runPasses(count, [&] {
        const double serverRate = throughput(server, rounds);
        const double floorRate = throughput(floor, rounds);
        return Pass{serverRate, floorRate, throughput(raw, rounds)};
    });
}

// Says hello, binds the loopback device and sets its configuration.
inline bool prepareLoopback(ProtocolClient& c)
{
    c.sayHello("bench");
    return c.bindAndConfigure(kLoopback);
}
