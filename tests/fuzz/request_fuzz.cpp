// libFuzzer target: USB request messages as a connection's dispatch thread
// hands them to their handlers, for a device that is listed (without being
// open) and for one that is not. What the handlers queue is then carried out
// as the device's op thread would, so the requests' checks, the transfer
// set-up and the replies' completions all see the input.
//
// Input: byte 0 picks the message type, byte 1 bit 0 the device, the rest is
// the payload.
#include "net/dispatch.h"
#include "net/message.h"
#include "usb/device_ops.h"
#include "usb/device_records.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace {

constexpr std::uint32_t kListed = 0x14100000;
constexpr std::uint32_t kMissing = 0x12345678;

constexpr std::array<std::uint8_t, 13> kRequestTypes = {
    MSG_CONTROL_TRANSFER, MSG_BULK_TRANSFER,  MSG_INTERRUPT_TRANSFER,   MSG_ISO_TRANSFER,
    MSG_ISO_TRANSFER_PACKED, MSG_CLEAR_HALT,  MSG_RESET_ENDPOINT,       MSG_ABORT_ENDPOINT,
    MSG_ABORT_RESET_ENDPOINT, MSG_RESET_DEVICE, MSG_RESET_CONFIGURE,    MSG_DATA_OP6,
    MSG_DATA_OP7,
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const bool ready = [] {
        fillMessageHandlers();
        DeviceRecordFields fields;
        fields.address = kListed;
        fields.devicePath = std::string(1, '1');  // not = "1": g++ 12 warns falsely (-Wrestrict) under ASan
        deviceList().push(createDeviceRecord(fields));
        return true;
    }();
    (void)ready;
    if (size < 2)
        return 0;

    const std::uint8_t type = kRequestTypes[data[0] % kRequestTypes.size()];
    const std::uint32_t address = (data[1] & 1) ? kMissing : kListed;
    auto message = Message::create(type, static_cast<std::uint32_t>(size - 2));
    message->setDeviceAddress(address);
    std::memcpy(message->payload().data(), data + 2, size - 2);
    dispatchMessage(1, *message);  // no connection 1: replies are dropped

    WorkQueue<DeviceRequest>::Items queued;
    withDevice(kListed, [&](ManagedDevice& d) { d.opQueue->withLock([&](auto& items) { queued.swap(items); }); });
    for (auto& request : queued)
        performDeviceRequest(kListed, std::move(request));
    return 0;
}
