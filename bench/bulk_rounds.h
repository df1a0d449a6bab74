// Bulk round trips through the loopback device of the simulated bus, as the
// transfer and echo benchmarks measure them.
#pragma once

#include "net/layout_transfers.h"
#include "support/protocol_client.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

inline constexpr std::uint32_t kLoopback = 0x14100000;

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

// MB/s of data moved (both directions) by 64 KiB round trips, 8 in flight.
inline double throughput(ProtocolClient& c, int rounds)
{
    constexpr std::uint32_t kSize = 64 * 1024;
    constexpr int kInFlight = 8;
    const auto data = randomBytes(kSize, 2);
    auto out = bulkRequest(0x01, kSize, data);
    auto in = bulkRequest(0x81, kSize, {});
    const auto start = std::chrono::steady_clock::now();
    int sent = 0;
    for (; sent < kInFlight; ++sent) {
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
    return 2.0 * kSize * rounds / seconds / 1e6;
}

// Says hello, binds the loopback device and sets its configuration.
inline bool prepareLoopback(ProtocolClient& c)
{
    c.sayHello("bench");
    return c.bindAndConfigure(kLoopback);
}
