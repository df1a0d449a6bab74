// Run loops and event sources: how the host layer hands completions and
// notifications to the thread that wants them.
//
// Every thread has one RunLoop, made the first time RunLoop::current() is
// called on it. A thread serves its loop by calling runCurrentLoop(); only
// then, and only on that thread, do the callbacks of the sources added to the
// loop run, one at a time and never while a lock of this layer is held. A
// call that starts a transfer or registers a notification never calls back
// itself: even when the result is known at once, it is queued on the source
// and delivered by the loop.
//
// An EventSource is a FIFO of pending callbacks. The host queues work on it
// (a transfer's completion, a device notification); the work runs on the
// thread of the loop the source is on, in the order it was queued. A source
// is on at most one loop; adding it to another moves it. While a source is on
// no loop its work waits in it and runs once it is added to a loop again.
// Dropping the last reference to a source drops the work still waiting in it,
// so whoever owns a source keeps it on a served loop until the transfers and
// notifications that report through it have all come back.
//
// Locks: each source has a mutex that guards its FIFO and its loop link; each
// loop has a mutex that guards its list of sources and a second one (inside
// its waker) that guards its wake-up flags. They are taken one at a time,
// except that queuing work takes a source's mutex and then its loop's waker
// mutex. No callback runs under any of them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace usbhost {

class RunLoop;

// Wakes a loop's thread. Shared by the loop and the sources on it, so that a
// source can signal without owning the loop.
struct LoopWaker {
    std::mutex mutex;              // guards the two flags
    std::condition_variable wake;  // the loop's thread waits on it
    bool signalled = false;        // work was queued since the thread last looked
    bool stopRequested = false;    // stop() was called and not yet honoured
};

class EventSource {
public:
    EventSource() = default;
    EventSource(const EventSource&) = delete;
    EventSource& operator=(const EventSource&) = delete;

    // Queues work to run on the loop's thread. Never blocks beyond the
    // source's and its loop's locks; never runs the work itself. Used by host
    // implementations.
    void post(std::function<void()> work);

    // How much work waits in the source.
    std::size_t pendingCount();

private:
    friend class RunLoop;
    // Takes the oldest piece of work if the source is still on this waker's
    // loop; empty function otherwise.
    std::function<void()> take(const LoopWaker* owner);

    std::mutex mutex_;                            // guards the two members below
    std::deque<std::function<void()>> pending_;   // queued work, oldest first
    std::shared_ptr<LoopWaker> waker_;            // the loop it is on; null when on none
};

enum class RunResult {
    TimedOut,       // the time given was used up
    HandledSource,  // a piece of work ran and the caller asked to return after one
    Stopped,        // stop() was called
};

class RunLoop {
public:
    RunLoop();
    ~RunLoop();
    RunLoop(const RunLoop&) = delete;
    RunLoop& operator=(const RunLoop&) = delete;

    // The calling thread's loop, made on first use. Non-blocking.
    static std::shared_ptr<RunLoop> current();

    // Adds a source (taking a reference); a source already on another loop
    // moves here. Callable from any thread; non-blocking. Work already
    // waiting in the source runs at the loop's next turn.
    void addSource(const std::shared_ptr<EventSource>& source);

    // Takes a source off the loop (no effect when it is not on it). Its
    // waiting work stays in it. Callable from any thread; non-blocking. A
    // piece of work that the loop's thread took just before may still be
    // running when this returns.
    void removeSource(const std::shared_ptr<EventSource>& source);

    bool containsSource(const std::shared_ptr<EventSource>& source);

    // Makes the loop's current run return Stopped; when the loop is not
    // running, its next run returns Stopped at once. Callable from any
    // thread; non-blocking.
    void stop();

private:
    friend RunResult runCurrentLoop(std::chrono::milliseconds, bool);
    // Runs at most one piece of work from each source; whether any ran.
    bool runOnePass();

    std::mutex mutex_;                                   // guards sources_
    std::vector<std::shared_ptr<EventSource>> sources_;  // guarded by mutex_
    const std::shared_ptr<LoopWaker> waker_;
};

// Serves the calling thread's loop: runs queued work as it arrives until the
// time is up (TimedOut), until one piece of work has run when
// returnAfterSourceHandled is set (HandledSource), or until stop()
// (Stopped). Blocks the calling thread for at most about the time given.
RunResult runCurrentLoop(std::chrono::milliseconds duration, bool returnAfterSourceHandled);

} // namespace usbhost
