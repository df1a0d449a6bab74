/*
 * Carries out the requests that a device's op thread pops. Each request is first checked against
 * the device's binding, and barriers skip that check. Resets, clears and aborts run at once and
 * answer a status, and hooks may replace the clear halt, endpoint reset and device reset. Bulk,
 * interrupt, isochronous and control requests become Urbs handed to submitURB. Requests reach the
 * queue through routeDeviceRequest, and one that cannot run is answered through
 * discardDeviceRequest with kStatusNoDevice. The file also works out the heap cost a queued
 * request may reach.
 */
#include "usb/device_ops.h"

#include "foundation/byte_order.h"
#include "foundation/heap_cost.h"
#include "foundation/log.h"
#include "foundation/status.h"
#include "hooks/hooks.h"
#include "usb/hook_facts.h"
#include "usb/host/io_return.h"
#include "usb/interfaces.h"
#include "usb/transfers.h"

#include <algorithm>
#include <cstdio>
#include <future>

using usbhost::DeviceInterface;
using usbhost::InterfaceInterface;
using usbhost::IOReturn;
using usbhost::kIOReturnSuccess;
using usbhost::logIOReturn;

namespace {

// Used for both the no-data and the completion timeout of every control transfer sent to the
// device.
constexpr std::uint32_t kControlTimeoutMs = 250;

// When the device is not listed, the facts carry only the address; otherwise deviceHookFacts
// replaces the whole record, address included.
DeviceHookFacts hookSubject(std::uint32_t address)
{
    DeviceHookFacts subject;
    subject.address = address;
    withDevice(address, [&](ManagedDevice& d) { subject = deviceHookFacts(d); });
    return subject;
}

// 1 or -1 when the hook decides, empty when the operation is to run.
std::optional<std::int32_t> hookDecision(HookResult result)
{
    // Any other hook result gives an empty value, so the caller goes on with the real operation.
    switch (result) {
    case HookResult::Ran:
        return kStatusReplacedByHook;
    case HookResult::NotStarted:
        return kStatusError;
    default:
        return std::nullopt;
    }
}

// The transfer completion is moved out of the request, so from here on only the Urb can answer the
// transfer; the endpoint keeps its low byte only.
std::unique_ptr<Urb> urbFor(DeviceRequest& request)
{
    auto urb = std::make_unique<Urb>();
    urb->connectionId = request.connectionId;
    urb->completion = std::move(request.transferCompletion);
    urb->deviceAddress = request.deviceAddress;
    urb->endpoint = static_cast<std::uint8_t>(request.endpoint & 0xff);
    return urb;
}

// A bulk, interrupt or isochronous Urb of length bytes: IN data goes to the
// requester's destination, OUT data is taken over from the request.
std::unique_ptr<Urb> urbFor(DeviceRequest& request, std::uint32_t length)
{
    std::unique_ptr<Urb> urb = urbFor(request);
    urb->length = length;
    urb->in = (urb->endpoint & 0x80) != 0;
    // The OUT copy is cut or zero-padded to the transfer length and is owned by the Urb, so data
    // stays valid after the request is freed.
    if (request.outData) {
        urb->outCopy = std::move(*request.outData);
        urb->outCopy.resize(length);
    }
    urb->data = urb->in ? request.inDestination : urb->outCopy.data();
    return urb;
}

void submitBulkInterrupt(std::uint32_t address, DeviceRequest& request)
{
    std::unique_ptr<Urb> urb = urbFor(request, request.transferLength);
    submitURB(std::move(urb), address);
}

void submitIsochronous(std::uint32_t address, DeviceRequest& request)
{
    std::unique_ptr<Urb> urb = urbFor(request, request.totalLength);
    urb->frameCount = request.packetCount;
    urb->packetResults = request.packetResults;
    urb->frameList.emplace(request.packetCount);
    // Each packet descriptor takes 12 bytes and starts with its little-endian length; packet 2 is
    // read at offset 24. The length is written to the same offset of the results before
    // submission, and the frame count keeps its low 16 bits.
    for (std::size_t i = 0; i < request.packetCount; ++i) {
        const std::uint32_t length = loadLE<std::uint32_t>(request.packetRequests + 12 * i);
        (*urb->frameList)[i].frReqCount = static_cast<std::uint16_t>(length);
        if (urb->packetResults)
            storeLE<std::uint32_t>(urb->packetResults + 12 * i, length);
    }
    submitURB(std::move(urb), address);
}

void submitControl(std::uint32_t address, DeviceRequest& request)
{
    std::unique_ptr<Urb> urb = urbFor(request);
    // Three standard requests change the state the server keeps for the
    // device, so they are carried out here rather than sent as they are.
    std::optional<std::int32_t> status;
    // These are the standard SET_CONFIGURATION, SET_INTERFACE and CLEAR_FEATURE(ENDPOINT_HALT)
    // requests, matched by recipient and request code.
    if (request.bmRequestType == 0x00 && request.bRequest == 9)
        status = setConfigurationImpl(address, request.wValue);
    else if (request.bmRequestType == 0x01 && request.bRequest == 11)
        status = setInterfaceImpl(address, request.wIndex, request.wValue);
    else if (request.bmRequestType == 0x02 && request.bRequest == 1 && request.wValue == 0)
        status = clearHaltImpl(address, static_cast<std::uint8_t>(request.wIndex));
    // The local result completes the Urb at once, and nothing goes to the device.
    if (status) {
        urb->finalStatus = *status;
        completeUrbNow(std::move(urb));
        return;
    }
    auto control = std::make_unique<usbhost::DeviceRequest>();
    control->bmRequestType = request.bmRequestType;
    control->bRequest = request.bRequest;
    control->wValue = request.wValue;
    control->wIndex = request.wIndex;
    control->wLength = request.wLength;
    control->noDataTimeout = kControlTimeoutMs;
    control->completionTimeout = kControlTimeoutMs;
    // Bit 7 of bmRequestType gives the direction, and pData points at the requester's buffer for
    // IN or at the Urb's own copy for OUT.
    urb->in = (request.bmRequestType & 0x80) != 0;
    if (request.outData) {
        urb->outCopy = std::move(*request.outData);
        urb->outCopy.resize(request.wLength);
    }
    control->pData = urb->in ? request.inDestination : urb->outCopy.data();
    urb->controlRequest = std::move(control);
    submitURB(std::move(urb), address);
}

// The first nonzero status stops the sequence and is returned. A configuration of 0 stops after
// the reset. Otherwise alternate settings go to interfaces 0 upward, bounded by both
// interfaceCount and the settings given: a count of 3 with 2 settings sets interfaces 0 and 1.
std::int32_t resetConfigure(std::uint32_t address, const DeviceRequest& request)
{
    std::int32_t status = resetPortImpl(address);
    if (status != 0)
        return status;
    if (request.configurationValue == 0)
        return 0;
    status = setConfigurationImpl(address, static_cast<std::uint8_t>(request.configurationValue));
    if (status != 0)
        return status;
    const int count = std::min<int>(request.interfaceCount, static_cast<int>(request.alternateSettings.size()));
    for (int i = 0; i < count; ++i) {
        status = setInterfaceImpl(address, static_cast<std::uint32_t>(i),
                                  static_cast<std::uint8_t>(request.alternateSettings[static_cast<std::size_t>(i)]));
        if (status != 0)
            return status;
    }
    return 0;
}

// A request without a status completion gets no answer.
void answerStatus(DeviceRequest& request, std::int32_t status)
{
    if (request.statusCompletion)
        request.statusCompletion->complete(status);
}

} // namespace

std::int32_t clearHalt(std::uint32_t address, std::uint8_t endpoint)
{
    if (auto decided = hookDecision(runHook(hook_key::onClearHalt, hookSubject(address))))
        return *decided;
    return clearHaltImpl(address, endpoint);
}

std::int32_t resetEpImpl(std::uint32_t address, std::uint8_t endpoint)
{
    if (auto decided = hookDecision(runHook(hook_key::onResetEp, hookSubject(address))))
        return *decided;
    // The endpoint reset is carried out as clearStall with false.
    return clearStall(address, endpoint, false);
}

std::int32_t resetPortImpl(std::uint32_t address)
{
    const DeviceHookFacts subject = hookSubject(address);
    if (auto decided = hookDecision(runHook(hook_key::onReset, subject)))
        return *decided;
    // The interface is taken out of the record, so the reset itself runs outside withDevice.
    std::shared_ptr<DeviceInterface> device;
    withDevice(address, [&](ManagedDevice& d) { device = d.deviceInterface; });
    if (!device)
        return kStatusError;
    const IOReturn result = device->resetDevice();
    if (result != kIOReturnSuccess) {
        logIOReturn("resetPortImpl", "ResetDevice", result, subject.devicePath);
        return kStatusError;
    }
    return 0;
}

namespace {

// The binding is what gives a client the device: only the connection that
// holds it may drive the device. Checked on the op thread, just before the
// request runs, so a request queued before its sender's binding ended is
// refused as well. Any other sender is answered as for a device that is not
// managed; one that tried while another client held the device is logged,
// once per binding.
bool fromHolder(std::uint32_t address, const DeviceRequest& request)
{
    // With no binding the holder stays 0, and the request is refused without a log line.
    // refusedConnections lets each refused connection be logged once.
    std::uint16_t holder = 0;
    bindingsList().withFirst([address](const Binding& b) { return b.deviceAddress == address; },
                             [&](Binding& b) { holder = b.connectionId; });
    if (holder == request.connectionId)
        return true;
    if (holder != 0) {
        bool first = false;
        std::uint16_t vendorId = 0;
        std::uint16_t productId = 0;
        withDevice(address, [&](ManagedDevice& d) {
            vendorId = d.vendorId;
            productId = d.productId;
            if (std::find(d.refusedConnections.begin(), d.refusedConnections.end(), request.connectionId) ==
                d.refusedConnections.end()) {
                d.refusedConnections.push_back(request.connectionId);
                first = true;
            }
        });
        if (first)
            logMessage(LOG_WARNING,
                       "Refusing requests of connection %u for device %u [%04x:%04x], bound to another connection",
                       request.connectionId, address, vendorId, productId);
    }
    return false;
}

} // namespace

void performDeviceRequest(std::uint32_t address, std::unique_ptr<DeviceRequest> request)
{
    // Barriers come from the server, not a client, so they need no binding.
    if (request->kind != kRequestBarrier && !fromHolder(address, *request))
        return discardDeviceRequest(std::move(request));
    DeviceRequest& r = *request;
    const auto endpoint = static_cast<std::uint8_t>(r.endpoint & 0xff);
    switch (r.kind) {
    case kRequestClearHalt:
        answerStatus(r, clearHalt(address, endpoint));
        break;
    case kRequestAbortEndpoint:
        answerStatus(r, abortEndpointImpl(address, r.endpoint));
        break;
    case kRequestResetEndpoint:
        answerStatus(r, resetEpImpl(address, endpoint));
        break;
    case kRequestResetDevice:
        answerStatus(r, resetPortImpl(address));
        break;
    case kRequestResetConfigure:
        answerStatus(r, resetConfigure(address, r));
        break;
    case kRequestBulkInterrupt:
        submitBulkInterrupt(address, r);
        break;
    // These kinds free their data at once and always answer kStatusIOError.
    case kRequestDataOp6:
    case kRequestDataOp7:
        r.dataBlob.clear();
        r.dataBlob.shrink_to_fit();
        answerStatus(r, kStatusIOError);
        break;
    // Abort, endpoint reset and clear halt run in this order, their statuses are ignored and the
    // answer is always 0.
    case kRequestAbortResetEndpoint:
        abortEndpointImpl(address, r.endpoint);
        resetEpImpl(address, endpoint);
        clearHalt(address, endpoint);
        answerStatus(r, 0);
        break;
    case kRequestIsochronous:
        submitIsochronous(address, r);
        break;
    case kRequestControl:
        submitControl(address, r);
        break;
    case kRequestBarrier:
        answerStatus(r, 0);
        break;
    default:
        break;
    }
}

// Capacities rather than sizes are taken, as they are what the heap holds; an isochronous request
// is measured by totalLength, a control one by wLength with its direction from bmRequestType.
RequestSize requestSizeOf(const DeviceRequest& request)
{
    RequestSize size{.kind = request.kind,
                     .in = (request.endpoint & 0x80) != 0,
                     .length = request.transferLength,
                     .packets = request.packetCount,
                     .outBytes = request.outData ? request.outData->capacity() : 0,
                     .dataBytes = request.dataBlob.capacity()};
    if (request.kind == kRequestIsochronous)
        size.length = request.totalLength;
    if (request.kind == kRequestControl) {
        size.in = (request.bmRequestType & 0x80) != 0;
        size.length = request.wLength;
    }
    return size;
}

namespace {

// The room of a vector of `bytes` bytes and as much room once resized to
// `length` (urbFor): it grows to twice its size, or to the length when that
// is more.
std::size_t resizedCapacity(std::size_t bytes, std::size_t length)
{
    // For 100 bytes, a length of 80 keeps 100, a length of 150 gives 200 and a length of 300 gives
    // 300.
    return length <= bytes ? bytes : std::max(2 * bytes, length);
}

} // namespace

std::size_t deviceRequestCost(const RequestSize& size)
{
    const std::size_t queued =
        heapChunk(sizeof(DeviceRequest)) + kQueueSlot + heapBuffer(size.dataBytes) + heapBuffer(size.outBytes);
    if (size.kind != kRequestBulkInterrupt && size.kind != kRequestIsochronous && size.kind != kRequestControl)
        return queued;
    // The op thread hands the OUT data over to the transfer, resized to its
    // length, and the request goes once the transfer is submitted.
    const TransferShape shape{.control = size.kind == kRequestControl,
                              .in = size.in,
                              .outCapacity = size.outBytes ? resizedCapacity(size.outBytes, size.length) : 0,
                              .length = size.length,
                              .frames = size.kind == kRequestIsochronous ? size.packets : 0};
    // The request's peak is whichever is larger, its queued cost or the cost of the transfer it
    // becomes.
    return std::max(queued, transferCost(shape));
}

void discardDeviceRequest(std::unique_ptr<DeviceRequest> request)
{
    // A null request is ignored.
    if (!request)
        return;
    // Transfer kinds are answered through their transfer completion with zero counts, and the
    // others through their status completion; a request without either gets no answer.
    switch (request->kind) {
    case kRequestBulkInterrupt:
    case kRequestIsochronous:
    case kRequestControl:
        if (request->transferCompletion)
            request->transferCompletion->complete(kStatusNoDevice, 0, 0, 0, request->connectionId);
        break;
    default:
        answerStatus(*request, kStatusNoDevice);
        break;
    }
}

namespace {

// Any status sets the promise, so a barrier discarded with kStatusNoDevice makes the future ready
// just like one that ran.
struct BarrierReached final : StatusCompletion {
    explicit BarrierReached(std::shared_ptr<std::promise<void>> p) : reached(std::move(p)) {}
    void complete(std::int32_t) override { reached->set_value(); }
    std::shared_ptr<std::promise<void>> reached;
};

} // namespace

// The future is ready once every request queued on the device before the barrier has run, or at
// once if the device is not managed. flushAnswers waits on it before ending a connection.
std::future<void> deviceOperationsBarrier(std::uint32_t address)
{
    auto reached = std::make_shared<std::promise<void>>();
    std::future<void> done = reached->get_future();
    auto barrier = std::make_unique<DeviceRequest>();
    barrier->deviceAddress = address;
    barrier->kind = kRequestBarrier;
    barrier->statusCompletion = std::make_unique<BarrierReached>(reached);
    routeDeviceRequest(std::move(barrier));
    return done;
}

void routeDeviceRequest(std::unique_ptr<DeviceRequest> request)
{
    const std::uint32_t address = request->deviceAddress;
    // A push moves the request out; if the device is not listed or has no queue, the request is
    // still held and is answered as for a gone device.
    withDevice(address, [&](ManagedDevice& d) {
        if (d.opQueue)
            d.opQueue->push(std::move(request));
    });
    if (request)
        discardDeviceRequest(std::move(request));
}
