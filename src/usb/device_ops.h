// What a device's op thread does with each kind of DeviceRequest, and the
// answer a request gets when its device is not there to run it.
#pragma once

#include "usb/device_records.h"

#include <cstddef>
#include <cstdint>
#include <future>
#include <memory>

// Carries one request out on the device's op thread: operations are answered
// at once, transfers are submitted and answered by the completion thread.
// The barrier kind touches no device and is answered once every request
// queued before it has run; kinds the server does not know are dropped
// unanswered.
void performDeviceRequest(std::uint32_t address, std::unique_ptr<DeviceRequest> request);

// Answers a request that no op thread will run with the no-device status
// through the completion of its kind.
void discardDeviceRequest(std::unique_ptr<DeviceRequest> request);

// What decides how much a request holds: its kind, and for a transfer its
// direction, its bytes (wLength for a control transfer) and packets; the
// bytes of data it carries (OUT data, a data operation's data).
struct RequestSize {
    std::uint32_t kind = 0;
    bool in = false;
    std::size_t length = 0;
    std::size_t packets = 0;
    std::size_t outBytes = 0;
    std::size_t dataBytes = 0;
};
RequestSize requestSizeOf(const DeviceRequest& request);

// The most the device layer and the host hold for a request at any one time
// from its queuing until its answer has been given: while it waits for its
// device's op thread, the request, its slot in the op queue and its data;
// for a transfer, once submitted, what submitURB tells its completion
// (transferCost), never more than this; each allocation as the heap rounds
// it. The requester's completion, its reply and its own copies are the
// requester's to count.
std::size_t deviceRequestCost(const RequestSize& size);

// Queues the request on its device's op queue; a device that is not listed
// gets it answered by discardDeviceRequest at once. Never blocks.
void routeDeviceRequest(std::unique_ptr<DeviceRequest> request);

// Ready once the device's op thread has run every request queued for it
// before this call (at once for a device that is not listed). Never blocks.
std::future<void> deviceOperationsBarrier(std::uint32_t address);

// The three operations a hook command may replace: 1 when a command ran
// instead, -1 when it could not be started, otherwise the operation's
// status.
std::int32_t clearHalt(std::uint32_t address, std::uint8_t endpoint);
std::int32_t resetEpImpl(std::uint32_t address, std::uint8_t endpoint);
std::int32_t resetPortImpl(std::uint32_t address);
