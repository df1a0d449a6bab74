// The DeviceManager thread: every change to the set of managed devices, to
// the bindings and to the set of connections happens on this one thread,
// one command at a time. Other threads post a command and block until it is
// done (all but queueRemoveConnection, which leaves the command to the
// thread), so a bind, an unbind, a device's removal and a connection's
// removal never overlap.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

struct ManagedDevice;

enum DeviceManagerCommandKind : int {
    kCommandRemoveDevice = 0,
    kCommandBind = 2,
    kCommandUnbind = 3,
    kCommandIgnoreDevice = 4,
    kCommandConnectionRemoved = 5,
    kCommandUnbindConnection = 6,
};

// Owned by its poster, who waits for done before letting it go.
struct DeviceManagerCommand {
    int kind = -1;
    std::uint16_t connectionId = 0;
    std::uint32_t deviceAddress = 0;
    // Connection removed: "timeout", "replies unread" or "server shutdown".
    const char* reason = nullptr;
    std::vector<std::uint32_t> unbound;  // unbind connection: the devices it held
    // Ignore device: the ids and, when the request names one, the serial.
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
    std::optional<std::string> serial;

    std::mutex mutex;               // guards done
    std::condition_variable doneCondition;
    bool done = false;
};

// Creates the device and bindings lists afresh and starts the thread with
// an empty command queue, the completion thread and the hub workers
// (server start). False, logged, when the system gives no DeviceManager
// thread: nothing is started then. Without a completion thread the
// completions are answered where they happen.
bool startDeviceManager();

// Ends the thread once it has carried out the commands already queued,
// then the completion thread, starts the competing system daemons that are
// not running (as root), releases every device and ends the hub workers
// (server stop, after the notifications have stopped and every connection
// is gone).
void stopDeviceManager();

// Posts the command and waits until the DeviceManager thread has carried it
// out. Once the thread has been stopped, returns at once without running it.
void postDeviceManagerCommand(DeviceManagerCommand& command);

// The same for a command that the DeviceManager thread holds a share of,
// so the poster may stop waiting: keepWaiting is asked now and then, and
// once it says false the wait ends and the command still runs in its turn.
// A dispatch thread waits this way, as its own connection's removal may be
// queued before the command and wait for that very thread.
void postDeviceManagerCommand(std::shared_ptr<DeviceManagerCommand> command, const std::function<bool()>& keepWaiting);

// Removes a connection; returns when done. Its devices are unbound on the
// DeviceManager thread; then, on the caller's thread, the answers to what
// they had queued and in flight, and whatever else is queued for the client,
// are given their moment to go out while its stream can carry them; then the
// DeviceManager thread ends the connection. So a client that does not read,
// or whose stream is gone, never holds up another client's commands.
// Not on the DeviceManager thread.
void requestRemoveConnection(std::uint16_t connectionId, const char* reason);

// Removes a connection without waiting for it: the DeviceManager thread
// unbinds its devices and ends it in its turn among the other commands, so
// this removal never overlaps another of the same connection, and a stop's
// removal of it, queued later, finds it gone. Its answers are given no time
// to go out: for a connection that lacks the threads to send them. A stop
// ends the DeviceManager thread only after the commands already queued.
// Does nothing once the DeviceManager thread has been stopped (the stop has
// removed every connection by then). Blocks: no.
void queueRemoveConnection(std::uint16_t connectionId, const char* reason);

// Removes a managed device that has gone; returns when done.
void requestRemoveDevice(std::uint32_t deviceAddress);

// Puts a new record into service: logs it, lists it, starts its operation
// thread and announces it to the clients.
void addDevice(std::unique_ptr<ManagedDevice> device);

// Stops managing one device: ends its binding, stops its operation thread,
// frees its record and tells the clients it is gone. runHook: whether the
// onDeviceUnplug hook runs (only for a device that left the bus).
void unmanageDevice(std::uint32_t deviceAddress, bool runHook);
