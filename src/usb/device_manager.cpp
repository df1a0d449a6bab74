#include "usb/device_manager.h"

#include "foundation/work_queue.h"
#include "net/connection.h"

#include <memory>
#include <thread>

namespace {

// A queue entry points at a command that lives on its poster's stack; the
// poster waits for done, so the command outlives the entry.
struct PostedCommand {
    DeviceManagerCommand* command;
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
    case kCommandConnectionRemoved:
        removeConnection(command.connectionId, command.reason);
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

} // namespace

void startDeviceManager()
{
    DeviceManagerState& s = state();
    std::lock_guard lock(s.mutex);
    if (s.running)
        return;
    s.commands.clear();
    s.running = true;
    s.thread = std::thread(deviceManagerThread);
}

void stopDeviceManager()
{
    DeviceManagerState& s = state();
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
}

void postDeviceManagerCommand(DeviceManagerCommand& command)
{
    DeviceManagerState& s = state();
    {
        std::lock_guard lock(s.mutex);
        if (!s.running)
            return;
        s.commands.push(std::make_unique<PostedCommand>(PostedCommand{&command}));
    }
    std::unique_lock lock(command.mutex);
    command.doneCondition.wait(lock, [&] { return command.done; });
}

void requestRemoveConnection(std::uint16_t connectionId, const char* reason)
{
    DeviceManagerCommand command;
    command.kind = kCommandConnectionRemoved;
    command.connectionId = connectionId;
    command.reason = reason;
    postDeviceManagerCommand(command);
}
