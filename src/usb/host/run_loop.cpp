/*
 * Implements the per-thread run loop. post() appends work to an EventSource and wakes the loop
 * that the source's shared waker points to. runOnePass() takes at most one item from each source
 * still linked to this loop, and runCurrentLoop() alternates passes with waits on the waker. A
 * source's waker pointer alone records which loop owns it; loops drop sources whose pointer has
 * moved on at their next pass.
 */
#include "usb/host/run_loop.h"

#include <algorithm>

namespace usbhost {

void EventSource::post(std::function<void()> work)
{
    std::shared_ptr<LoopWaker> waker;
    {
        std::lock_guard lock(mutex_);
        pending_.push_back(std::move(work));
        // The waker is copied under the source lock and signalled only after that lock is
        // released, so the two mutexes are never held together. When the source is on no loop, the
        // work just waits.
        waker = waker_;
    }
    if (waker) {
        std::lock_guard lock(waker->mutex);
        waker->signalled = true;
        waker->wake.notify_all();
    }
}

std::size_t EventSource::pendingCount()
{
    std::lock_guard lock(mutex_);
    return pending_.size();
}

std::function<void()> EventSource::take(const LoopWaker* owner)
{
    std::lock_guard lock(mutex_);
    // The owner check stops a loop the source has moved away from, but not yet pruned, from
    // running its work.
    if (waker_.get() != owner || pending_.empty())
        return {};
    std::function<void()> work = std::move(pending_.front());
    pending_.pop_front();
    return work;
}

RunLoop::RunLoop() : waker_(std::make_shared<LoopWaker>()) {}

RunLoop::~RunLoop()
{
    // Only sources still linked to this loop are unlinked; their work then waits until another
    // loop adds them.
    for (const auto& source : sources_) {
        std::lock_guard lock(source->mutex_);
        if (source->waker_ == waker_)
            source->waker_.reset();
    }
}

std::shared_ptr<RunLoop> RunLoop::current()
{
    // Each thread gets its own loop, released when the thread exits.
    thread_local std::shared_ptr<RunLoop> loop = std::make_shared<RunLoop>();
    return loop;
}

void RunLoop::addSource(const std::shared_ptr<EventSource>& source)
{
    if (!source)
        return;
    bool hasWork = false;
    {
        std::lock_guard lock(source->mutex_);
        source->waker_ = waker_;
        hasWork = !source->pending_.empty();
    }
    // The source's old loop drops it lazily: its thread no longer takes work
    // from it (take() checks the waker) and forgets it at its next turn.
    {
        std::lock_guard lock(mutex_);
        if (std::find(sources_.begin(), sources_.end(), source) == sources_.end())
            sources_.push_back(source);
    }
    // Work queued earlier signalled the old loop or no loop at all, so the wake-up is repeated
    // here for this one.
    if (hasWork) {
        std::lock_guard lock(waker_->mutex);
        waker_->signalled = true;
        waker_->wake.notify_all();
    }
}

void RunLoop::removeSource(const std::shared_ptr<EventSource>& source)
{
    if (!source)
        return;
    std::shared_ptr<EventSource> removed;  // released after the lock
    {
        std::lock_guard lock(mutex_);
        auto it = std::find(sources_.begin(), sources_.end(), source);
        if (it == sources_.end())
            return;
        // Moving the list's reference out means any release of the source happens after mutex_ is
        // unlocked.
        removed = std::move(*it);
        sources_.erase(it);
    }
    std::lock_guard lock(source->mutex_);
    // A source that has meanwhile moved to another loop keeps its new link.
    if (source->waker_ == waker_)
        source->waker_.reset();
}

bool RunLoop::containsSource(const std::shared_ptr<EventSource>& source)
{
    {
        std::lock_guard lock(mutex_);
        if (std::find(sources_.begin(), sources_.end(), source) == sources_.end())
            return false;
    }
    std::lock_guard lock(source->mutex_);
    return source->waker_ == waker_;
}

void RunLoop::stop()
{
    std::lock_guard lock(waker_->mutex);
    waker_->stopRequested = true;
    waker_->wake.notify_all();
}

bool RunLoop::runOnePass()
{
    std::vector<std::shared_ptr<EventSource>> sources;
    std::vector<std::shared_ptr<EventSource>> movedAway;  // released after the lock
    {
        std::lock_guard lock(mutex_);
        for (auto& source : sources_) {
            std::lock_guard sourceLock(source->mutex_);
            if (source->waker_ == waker_)
                sources.push_back(source);
            else
                movedAway.push_back(std::move(source));
        }
        // Prunes sources that moved away and snapshots the rest, so work runs with mutex_ released
        // and may itself add or remove sources.
        sources_ = sources;
    }
    bool ran = false;
    for (const auto& source : sources) {
        std::function<void()> work = source->take(waker_.get());
        if (work) {
            work();
            ran = true;
        }
    }
    return ran;
}

RunResult runCurrentLoop(std::chrono::milliseconds duration, bool returnAfterSourceHandled)
{
    const std::shared_ptr<RunLoop> loop = RunLoop::current();
    LoopWaker& waker = *loop->waker_;
    const auto deadline = std::chrono::steady_clock::now() + duration;
    for (;;) {
        {
            std::lock_guard lock(waker.mutex);
            if (waker.stopRequested) {
                waker.stopRequested = false;
                return RunResult::Stopped;
            }
            // Cleared before the pass: a post() during the pass sets it again, and the wait below
            // then returns at once instead of losing that wake-up.
            waker.signalled = false;
        }
        if (loop->runOnePass()) {
            if (returnAfterSourceHandled)
                return RunResult::HandledSource;
            // With a duration of 0 and work waiting, one pass runs and the call returns TimedOut.
            if (std::chrono::steady_clock::now() >= deadline)
                return RunResult::TimedOut;
            continue;
        }
        std::unique_lock lock(waker.mutex);
        // wait_until returns false only when the deadline passes with neither flag set.
        if (!waker.wake.wait_until(lock, deadline, [&] { return waker.signalled || waker.stopRequested; }))
            return RunResult::TimedOut;
    }
}

} // namespace usbhost
