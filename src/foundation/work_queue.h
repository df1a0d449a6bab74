// WorkQueue: the locked list and the single-consumer FIFO of the server core.
//
// It is both a locked list that several threads read and change (the
// property store, the connection list, the device list, ...) and a FIFO with
// exactly one consumer thread that blocks until work arrives (the
// DeviceManager's command queue, each device's operation queue). The
// completion and transmit queues, whose producers may do the work
// themselves, are HandoffQueues (handoff_queue.h). A null item is the stop
// marker: the owner of a consumer thread pushes nullptr and joins; the
// consumer returns as soon as it pops the null item, and whatever was queued
// behind it is cleared by the owner.
//
// The queue owns its items. Whoever pops an item, or unlinks it with
// removeIf, owns it from then on.
//
// Lookups are done under the queue's lock through withLock or withFirst: walk,
// compare, copy out what is needed, return. A pointer into a shared list is
// valid only while the lock is held.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

template <typename T>
class WorkQueue {
public:
    using Items = std::deque<std::unique_ptr<T>>;

    WorkQueue() = default;
    WorkQueue(const WorkQueue&) = delete;
    WorkQueue& operator=(const WorkQueue&) = delete;

    // Appends at the tail; wakes the consumer on the empty-to-non-empty
    // transition (one consumer, so one signal is enough). Never blocks
    // beyond the lock.
    void push(std::unique_ptr<T> item)
    {
        std::lock_guard lock(mutex_);
        const bool wasEmpty = items_.empty();
        items_.push_back(std::move(item));
        if (wasEmpty)
            notEmpty_.notify_one();
    }

    // Blocks while the queue is empty, then takes the head item (which may
    // be the null stop marker).
    std::unique_ptr<T> pop()
    {
        std::unique_lock lock(mutex_);
        notEmpty_.wait(lock, [this] { return !items_.empty(); });
        std::unique_ptr<T> item = std::move(items_.front());
        items_.pop_front();
        if (items_.empty())
            drained_.notify_all();
        return item;
    }

    // Unlinks and frees every item for which match(const T*) is true
    // (the null marker is passed as nullptr). Returns how many went.
    template <typename Match>
    std::size_t removeIf(Match match)
    {
        std::lock_guard lock(mutex_);
        std::size_t removed = 0;
        for (auto it = items_.begin(); it != items_.end();) {
            if (match(static_cast<const T*>(it->get()))) {
                it = items_.erase(it);
                ++removed;
            } else {
                ++it;
            }
        }
        if (removed && items_.empty())
            drained_.notify_all();
        return removed;
    }

    // Frees every item.
    void clear()
    {
        Items doomed;
        {
            std::lock_guard lock(mutex_);
            doomed.swap(items_);
            drained_.notify_all();
        }
        // Items are destroyed outside the lock: their destructors may log.
    }

    // Runs fn(Items&) with the lock held and returns its result. fn may
    // read, change, unlink or append items, but must not block or touch
    // this queue through any other member.
    template <typename Fn>
    decltype(auto) withLock(Fn&& fn)
    {
        std::lock_guard lock(mutex_);
        const bool wasEmpty = items_.empty();
        struct Signal {
            WorkQueue& q;
            bool wasEmpty;
            ~Signal()
            {
                if (wasEmpty && !q.items_.empty())
                    q.notEmpty_.notify_one();
                else if (!wasEmpty && q.items_.empty())
                    q.drained_.notify_all();
            }
        } signal{*this, wasEmpty};
        return std::forward<Fn>(fn)(items_);
    }

    // Runs fn(T&) under the lock on the first item for which match(const T&)
    // is true; returns whether there was one.
    template <typename Match, typename Fn>
    bool withFirst(Match&& match, Fn&& fn)
    {
        std::lock_guard lock(mutex_);
        for (auto& item : items_) {
            if (item && match(static_cast<const T&>(*item))) {
                fn(*item);
                return true;
            }
        }
        return false;
    }

    bool empty()
    {
        std::lock_guard lock(mutex_);
        return items_.empty();
    }

    std::size_t size()
    {
        std::lock_guard lock(mutex_);
        return items_.size();
    }

private:
    std::mutex mutex_;                  // guards items_
    std::condition_variable notEmpty_;  // the consumer waits on it in pop()
    std::condition_variable drained_;   // signalled when the list becomes empty
    Items items_;                       // guarded by mutex_
};

// The queue operations as free functions. The server calls the members;
// only the queue's own tests use these.
template <typename T>
void workQueuePush(WorkQueue<T>& queue, std::unique_ptr<T> item)
{
    queue.push(std::move(item));
}

template <typename T>
std::unique_ptr<T> workQueuePop(WorkQueue<T>& queue)
{
    return queue.pop();
}

template <typename T, typename Match>
std::size_t workQueueRemoveIf(WorkQueue<T>& queue, Match match)
{
    return queue.removeIf(std::move(match));
}

template <typename T>
void workQueueClear(WorkQueue<T>& queue)
{
    queue.clear();
}
