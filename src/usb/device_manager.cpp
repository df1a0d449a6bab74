#include "usb/device_manager.h"

#include "foundation/log.h"
#include "foundation/thread_start.h"
#include "foundation/work_queue.h"
#include "hooks/hooks.h"
#include "usb/binding.h"
#include "usb/capture.h"
#include "usb/client_port.h"
#include "usb/device_filters.h"
#include "usb/device_ops.h"
#include "usb/device_records.h"
#include "usb/hook_facts.h"
#include "usb/hub_ports.h"
#include "usb/system_daemons.h"
#include "usb/transfers.h"

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <pthread.h>
#include <thread>

namespace {

// A queue entry points at a command that lives on its poster's stack; the
// poster waits for done, so the command outlives the entry. A poster that
// may stop waiting, or does not wait at all, gives the entry a share.
struct PostedCommand {
    DeviceManagerCommand* command;
    std::shared_ptr<DeviceManagerCommand> shared;
};

struct DeviceManagerState {
    std::mutex mutex;  // guards running and the thread handle; taken to post
    bool running = false;
    std::thread thread;
    WorkQueue<PostedCommand> commands;
};

DeviceManagerState& state()
{
    static auto* s = new DeviceManagerState;  // posters on detached threads may come late
    return *s;
}

void markDone(DeviceManagerCommand& command)
{
    std::lock_guard lock(command.mutex);
    command.done = true;
    command.doneCondition.notify_all();
}

void execute(DeviceManagerCommand& command)
{
    switch (command.kind) {
    case kCommandRemoveDevice:
        unmanageDevice(command.deviceAddress, true);
        break;
    case kCommandBind:
        executeBind(command.connectionId, command.deviceAddress);
        break;
    case kCommandUnbind:
        executeUnbind(command.connectionId, command.deviceAddress);
        break;
    case kCommandUnbindConnection:
        command.unbound = unbindConnectionDevices(command.connectionId);
        break;
    case kCommandIgnoreDevice:
        executeIgnoreDevice(command.connectionId, command.vendorId, command.productId, command.serial);
        break;
    case kCommandConnectionRemoved:
        // A bind that came while its answers were flushed goes as well.
        unbindConnectionDevices(command.connectionId);
        clientPort().removeConnection(command.connectionId, command.reason);
        break;
    default:
        break;
    }
}

void deviceManagerThread()
{
    for (;;) {
        std::unique_ptr<PostedCommand> posted = state().commands.pop();
        if (!posted)
            return;
        execute(*posted->command);
        markDone(*posted->command);
    }
}

// How often a wait for a removed connection's answers looks whether its
// stream can still carry them.
constexpr std::chrono::milliseconds kStreamCheckInterval{10};

// Waits up to `timeout` for ready(slice), which waits up to a slice; gives
// up as soon as the connection's stream can no longer carry answers.
template <typename Ready>
void waitWhileStreamOpen(std::uint16_t connectionId, std::chrono::milliseconds timeout, Ready ready)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (clientPort().streamOpen(connectionId)) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || ready(std::min(left, kStreamCheckInterval)))
            return;
    }
}

// The answers to what a removed connection's devices had queued and in
// flight, and what is queued for its client, are given a moment to go out.
// On the remover's thread: a client that reads nothing holds up only its
// own removal, and one whose stream is gone not even that.
void flushAnswers(std::uint16_t connectionId, const std::vector<std::uint32_t>& devices)
{
    for (const std::uint32_t address : devices) {
        std::future<void> reached = deviceOperationsBarrier(address);
        waitWhileStreamOpen(connectionId, kRemovalFlushTime, [&](std::chrono::milliseconds slice) {
            return reached.wait_for(slice) == std::future_status::ready;
        });
    }
    waitWhileStreamOpen(connectionId, kRemovalFlushTime, waitForCompletions);
    waitWhileStreamOpen(connectionId, kRemovalFlushTime, [connectionId](std::chrono::milliseconds slice) {
        return clientPort().flushConnection(connectionId, slice);
    });
}

// Runs the device's requests in order until the stop marker.
void deviceOpThread(std::uint32_t address)
{
    pthread_setname_np(pthread_self(), "tlusbd-op");
    WorkQueue<DeviceRequest>* queue = nullptr;
    withDevice(address, [&](ManagedDevice& device) { queue = device.opQueue.get(); });
    if (!queue)
        return;
    // The queue lives until the removal has joined this thread.
    while (std::unique_ptr<DeviceRequest> request = queue->pop()) {
        // The idle time a client reads counts clients' requests only: the
        // barrier that the removal of a connection sends is the server's.
        const bool fromClient = request->kind != kRequestBarrier;
        performDeviceRequest(address, std::move(request));
        if (!fromClient)
            continue;
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        withDevice(address, [&](ManagedDevice& device) { device.lastOperation = now; });
    }
}

} // namespace

bool startDeviceManager()
{
    DeviceManagerState& s = state();
    std::lock_guard lock(s.mutex);
    if (s.running)
        return true;
    deviceList().clear();
    bindingsList().clear();
    s.commands.clear();
    if (const int error = tryStartThread(s.thread, deviceManagerThread)) {
        logThreadFailure("deviceManagerThread", error);
        return false;
    }
    s.running = true;
    startCompletionThread();
    startHubPorts();
    return true;
}

void stopDeviceManager()
{
    DeviceManagerState& s = state();
    // The command thread ends first, after the commands already queued: an
    // ignore request whose connection has gone stops waiting for its
    // command, which may still be running or queued, and a command that
    // removes a device must not meet the removals below on the same device.
    // From here on a new command is not taken (its poster does not wait).
    std::thread thread;
    {
        std::lock_guard lock(s.mutex);
        if (!s.running)
            return;
        s.running = false;
        s.commands.push(nullptr);
        thread = std::move(s.thread);
    }
    thread.join();
    s.commands.clear();

    // Nothing is bound or in flight any more; a completion that still comes
    // is answered on the thread that releases its device.
    stopCompletionThread();
    restartCompetingDaemons();
    for (;;) {
        const auto first = deviceList().withLock([](auto& devices) -> std::optional<std::uint32_t> {
            if (devices.empty())
                return std::nullopt;
            return devices.front()->address;
        });
        if (!first)
            break;
        unmanageDevice(*first, false);
    }
    if (!bindingsList().empty())
        logMessage(LOG_WARNING, "Warning, stopping DeviceManager while there are bound devices");
    bindingsList().clear();
    // After the releases, whose unbind hooks may still switch ports.
    stopHubPorts();
}

namespace {

// Queues the command; false once the thread has been stopped.
bool post(PostedCommand posted)
{
    DeviceManagerState& s = state();
    std::lock_guard lock(s.mutex);
    if (!s.running)
        return false;
    s.commands.push(std::make_unique<PostedCommand>(std::move(posted)));
    return true;
}

} // namespace

void postDeviceManagerCommand(DeviceManagerCommand& command)
{
    if (!post({&command, nullptr}))
        return;
    std::unique_lock lock(command.mutex);
    command.doneCondition.wait(lock, [&] { return command.done; });
}

void postDeviceManagerCommand(std::shared_ptr<DeviceManagerCommand> command, const std::function<bool()>& keepWaiting)
{
    constexpr std::chrono::milliseconds kLookInterval{50};
    if (!post({command.get(), command}))
        return;
    std::unique_lock lock(command->mutex);
    while (!command->doneCondition.wait_for(lock, kLookInterval, [&] { return command->done; })) {
        lock.unlock();
        const bool wait = keepWaiting();
        lock.lock();
        if (!wait)
            return;
    }
}

void requestRemoveDevice(std::uint32_t deviceAddress)
{
    DeviceManagerCommand command;
    command.kind = kCommandRemoveDevice;
    command.deviceAddress = deviceAddress;
    postDeviceManagerCommand(command);
}

void addDevice(std::unique_ptr<ManagedDevice> device)
{
    const std::uint32_t address = device->address;
    logMessage(LOG_INFO, "Found %s speed device [%04x:%04x] \"%s, %s\" at address %u", speedName(device->speed),
               device->vendorId, device->productId, device->vendorName.c_str(), device->productName.c_str(), address);
    const DeviceInfoFields announcement = deviceInfoFieldsOf(*device);
    int error = 0;
    std::unique_ptr<ManagedDevice> refused;
    deviceList().withLock([&](auto& devices) {
        ManagedDevice& listed = *device;
        devices.push_back(std::move(device));
        // The thread looks its device up, so it starts once the record is listed.
        error = tryStartThread(listed.opThread, deviceOpThread, address);
        if (error) {
            refused = std::move(devices.back());
            devices.pop_back();
        }
    });
    // Nobody has seen the record yet: without its op thread the device is
    // not managed, and no client hears of it.
    if (refused) {
        logThreadFailure("the op thread of a device", error);
        logMessage(LOG_WARNING, "Device at address %u is not managed", address);
        return;
    }
    runHook(hook_key::onEnumeration, deviceHookFacts(announcement, getDevicePath(address).value_or(""), address));
    clientPort().deviceChanged(announcement, std::nullopt);
}

void unmanageDevice(std::uint32_t address, bool runHook)
{
    if (!withDevice(address, [](ManagedDevice&) {}))
        return;
    if (const std::uint16_t binding = bindingOfDevice(address))
        unbindDevice(binding, false, false);
    DeviceInfoFields gone;
    std::string devicePath;
    const bool listed = withDevice(address, [&](ManagedDevice& device) {
        device.state = kDeviceRemoving;
        gone = deviceInfoFieldsOf(device);
        devicePath = device.devicePath;
    });
    if (!listed)
        return;
    logMessage(LOG_INFO, "Unmanaging device %u [%04x:%04x]", address, gone.vendorId, gone.productId);
    if (runHook)
        ::runHook(hook_key::onDeviceUnplug, deviceHookFacts(gone, devicePath, address));
    closeOSXDevice(address);

    std::thread opThread;
    withDevice(address, [&](ManagedDevice& device) {
        device.opQueue->push(nullptr);
        opThread = std::move(device.opThread);
    });
    if (opThread.joinable())
        opThread.join();

    std::unique_ptr<ManagedDevice> removed;
    deviceList().withLock([&](auto& devices) {
        for (auto it = devices.begin(); it != devices.end(); ++it) {
            if ((*it)->address != address)
                continue;
            if ((*it)->opQueue->size() > 0)
                logMessage(LOG_WARNING, "Warning, device being removed with ops outstanding");
            if (const std::size_t inFlight = (*it)->inFlight->size())
                logMessage(LOG_WARNING, "Warning, unbinding device at %s with %zu outstanding in-flight URBs",
                           devicePath.c_str(), inFlight);
            removed = std::move(*it);
            devices.erase(it);
            break;
        }
    });
    // Requests queued behind the stop marker are answered, not dropped: the
    // device is gone.
    if (removed) {
        WorkQueue<DeviceRequest>::Items left;
        removed->opQueue->withLock([&](auto& requests) { left.swap(requests); });
        for (auto& request : left)
            discardDeviceRequest(std::move(request));
    }
    removed.reset();
    clientPort().deviceChanged(gone, std::nullopt);
}

void requestRemoveConnection(std::uint16_t connectionId, const char* reason)
{
    DeviceManagerCommand unbind;
    unbind.kind = kCommandUnbindConnection;
    unbind.connectionId = connectionId;
    postDeviceManagerCommand(unbind);
    flushAnswers(connectionId, unbind.unbound);

    DeviceManagerCommand removal;
    removal.kind = kCommandConnectionRemoved;
    removal.connectionId = connectionId;
    removal.reason = reason;
    postDeviceManagerCommand(removal);
}

void queueRemoveConnection(std::uint16_t connectionId, const char* reason)
{
    auto removal = std::make_shared<DeviceManagerCommand>();
    removal->kind = kCommandConnectionRemoved;
    removal->connectionId = connectionId;
    removal->reason = reason;
    DeviceManagerCommand* const command = removal.get();
    post({command, std::move(removal)});
}
