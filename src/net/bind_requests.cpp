#include "net/bind_requests.h"

#include "foundation/heap_cost.h"
#include "foundation/log.h"
#include "foundation/round_robin_queue.h"
#include "foundation/secret_text.h"
#include "foundation/thread_start.h"
#include "net/connection.h"
#include "net/layout_devices.h"
#include "usb/binding.h"
#include "usb/device_manager.h"

#include <algorithm>
#include <thread>

namespace {

// A request waiting its turn, charged to its connection's budget (the
// record and its place in the queue) until it has been carried out or
// dropped: a flood of them waits for the DeviceManager far longer than it
// takes to send.
struct BindUnbindRequest {
    std::uint16_t connectionId = 0;
    std::uint32_t deviceAddress = 0;
    bool bind = false;
    BudgetCharge held;
};

struct BindUnbindState {
    // One FIFO per connection, served in turn: a client's burst of binds
    // delays another client's bind by one request at most.
    RoundRobinQueue<std::uint16_t, BindUnbindRequest> queue;
    std::thread thread;  // touched only by start and stop (main thread)
};

BindUnbindState& state()
{
    static BindUnbindState s;
    return s;
}

void bindUnbindProcessingThread()
{
    while (std::unique_ptr<BindUnbindRequest> request = state().queue.pop()) {
        // A device someone holds is not bound again, and nobody is told.
        if (request->bind && bindingOfDevice(request->deviceAddress) != 0)
            continue;
        DeviceManagerCommand command;
        command.kind = request->bind ? kCommandBind : kCommandUnbind;
        command.connectionId = request->connectionId;
        command.deviceAddress = request->deviceAddress;
        postDeviceManagerCommand(command);
    }
}

void queueRequest(std::uint16_t connectionId, const Message& message, bool bind)
{
    auto request = std::make_unique<BindUnbindRequest>(connectionId, message.deviceAddress(), bind);
    request->held = chargeConnection(connectionId, bindRequestAdmission(message));
    state().queue.push(connectionId, std::move(request));
}

} // namespace

bool startBindUnbindProcessing()
{
    state().queue.clear();
    if (const int error = tryStartThread(state().thread, bindUnbindProcessingThread)) {
        logThreadFailure("bindUnbindProcessingThread", error);
        return false;
    }
    return true;
}

void stopBindUnbindProcessing()
{
    if (!state().thread.joinable())
        return;
    state().queue.stop();
    state().thread.join();
    state().queue.clear();
}

void handleBindDevice(std::uint16_t connectionId, const Message& message)
{
    queueRequest(connectionId, message, true);
}

void handleUnbindDevice(std::uint16_t connectionId, const Message& message)
{
    queueRequest(connectionId, message, false);
}

void handleSetDevicePassword(std::uint16_t connectionId, const Message& message)
{
    const std::uint32_t address = message.deviceAddress();
    if (auto decoded = layout::DevicePassword::decode(message.payload())) {
        withConnection(connectionId, [&](Connection& c) { c.devicePasswords.set(address, decoded->password); });
        wipeText(decoded->password);
    } else {
        logMessage(LOG_ERR, "Error, password for device %u is longer than %zu bytes", address,
                   layout::DevicePassword::kPassword.size - 1);
    }
    sendMessage(connectionId, layout::DevicePassword::reply(address));
}

std::size_t bindRequestAdmission(const Message& message)
{
    return message.type() == MSG_BIND_DEVICE || message.type() == MSG_UNBIND_DEVICE
               ? heapChunk(sizeof(BindUnbindRequest)) + kQueueSlot
               : 0;
}
