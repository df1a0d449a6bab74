// What the device layer says a request holds at most (deviceRequestCost)
// against what its op thread then tells the request's completion once the
// transfer is submitted: the client is admitted at the first, so the second
// must never be more, or a queued request would take its client past its
// budget when it reaches the device.
#include "usb/device_ops.h"
#include "usb/device_records.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace {

// A device address nobody manages: the transfer is built and submitted as
// ever, then answered as gone.
constexpr std::uint32_t kNoDevice = 0x1f000000;

struct Recorded {
    std::optional<std::size_t> holding;
    std::optional<std::int32_t> status;
};

struct RecordingCompletion final : TransferCompletion {
    explicit RecordingCompletion(Recorded& r) : recorded(r) {}
    void complete(std::int32_t status, std::uint32_t, std::uint32_t, std::uint64_t, std::uint16_t) override
    {
        recorded.status = status;
    }
    void holding(std::size_t bytes) override { recorded.holding = bytes; }
    Recorded& recorded;
};

struct CostCase {
    const char* name;
    std::uint32_t kind;
    std::uint32_t endpoint;
    std::uint8_t bmRequestType;
    std::uint32_t length;       // transfer length, wLength or the isochronous total
    std::size_t outBytes;       // OUT data the client sent (may be short of the length)
    std::uint16_t packetCount;  // isochronous
};

TEST(RequestCost, ASubmittedTransferNeverHoldsMoreThanItsRequestWasAdmittedAt)
{
    const CostCase cases[] = {
        {"control IN", kRequestControl, 0, 0xc0, 8, 0, 0},
        {"control OUT", kRequestControl, 0, 0x40, 64, 64, 0},
        {"control OUT cut short", kRequestControl, 0, 0x40, 64, 3, 0},
        {"bulk IN", kRequestBulkInterrupt, 0x81, 0, 4u << 20, 0, 0},
        {"tiny bulk OUT", kRequestBulkInterrupt, 0x01, 0, 1, 1, 0},
        {"bulk OUT", kRequestBulkInterrupt, 0x01, 0, 65536, 65536, 0},
        {"bulk OUT shorter than its length", kRequestBulkInterrupt, 0x01, 0, 65536, 40000, 0},
        {"isochronous IN", kRequestIsochronous, 0x82, 0, 3 * 192, 0, 3},
        {"isochronous OUT", kRequestIsochronous, 0x02, 0, 8 * 192, 8 * 192, 8},
    };
    for (const CostCase& c : cases) {
        SCOPED_TRACE(c.name);
        Recorded recorded;
        auto request = std::make_unique<DeviceRequest>();
        request->deviceAddress = kNoDevice;
        request->kind = c.kind;
        request->endpoint = c.endpoint;
        request->bmRequestType = c.bmRequestType;
        request->bRequest = 0x77;
        request->wLength = static_cast<std::uint16_t>(c.length);
        request->transferLength = c.length;
        request->totalLength = c.length;
        request->packetCount = c.packetCount;
        std::vector<std::uint8_t> inRoom(c.length);
        std::vector<std::uint8_t> packets(12u * c.packetCount);
        for (std::size_t i = 0; i < c.packetCount; ++i)
            packets[12 * i] = static_cast<std::uint8_t>(c.length / c.packetCount);
        std::vector<std::uint8_t> results(packets.size());
        request->packetRequests = packets.data();
        request->packetResults = results.data();
        if (c.outBytes > 0)
            request->outData.emplace(c.outBytes, 0xa5);
        else
            request->inDestination = inRoom.data();
        request->transferCompletion = std::make_unique<RecordingCompletion>(recorded);

        const std::size_t admitted = deviceRequestCost(requestSizeOf(*request));
        performDeviceRequest(kNoDevice, std::move(request));
        ASSERT_TRUE(recorded.holding) << "the transfer was never submitted";
        EXPECT_LE(*recorded.holding, admitted);
        // Not much more either: the admission is what the client may keep
        // queued, and a flood of small requests stops there.
        EXPECT_GE(*recorded.holding + 512, admitted);
        EXPECT_EQ(recorded.status, -19);
    }
}

} // namespace
