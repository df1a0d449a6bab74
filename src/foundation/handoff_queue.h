// HandoffQueue: a FIFO with one consumer thread, whose producers do an
// item's work themselves when the consumer has nothing to do.
//
// Handing an item to another thread costs a wake-up, which on a quiet
// queue is most of the time an item takes. submit() therefore runs the work
// on the calling thread when nothing is queued and nobody is working on an
// item; otherwise it queues the item for the consumer. At most one item is
// worked on at a time, by the consumer or by one producer, so items are
// still handled one by one in the order they were submitted.
//
// Work that cannot finish without waiting (a send into a full socket, say)
// returns false: its item goes back to the head of the queue, and the
// consumer's next take() hands it over marked as resumed, ahead of anything
// queued meanwhile.
//
// A null item is the stop marker, as with WorkQueue: take() returns it and
// the consumer ends. close() ends producers' work: it waits for the one in
// progress, and from then on submit() and push() hand the item back to the
// caller, who does what a stopped queue calls for.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

template <typename T>
class HandoffQueue {
public:
    using Items = std::deque<std::unique_ptr<T>>;

    HandoffQueue() = default;
    HandoffQueue(const HandoffQueue&) = delete;
    HandoffQueue& operator=(const HandoffQueue&) = delete;

    // Runs work(T&) -> bool on this thread when the queue is open, empty and
    // idle; queues the item otherwise. Returns the item when the queue is
    // closed, else null. work must not close this queue.
    template <typename Work>
    std::unique_ptr<T> submit(std::unique_ptr<T> item, Work&& work)
    {
        {
            std::lock_guard lock(mutex_);
            if (closed_)
                return item;
            if (busy_ || !items_.empty()) {
                items_.push_back(std::move(item));
                ready_.notify_one();
                return nullptr;
            }
            busy_ = true;
        }
        bool finished = true;
        try {
            finished = std::forward<Work>(work)(*item);
        } catch (...) {
            // The item is dropped; the queue must not stay busy forever.
            std::lock_guard lock(mutex_);
            busy_ = false;
            if (!items_.empty())
                ready_.notify_one();
            idle_.notify_all();
            throw;
        }
        std::lock_guard lock(mutex_);
        busy_ = false;
        if (!finished) {
            items_.push_front(std::move(item));
            headResumed_ = true;
        }
        if (!items_.empty())
            ready_.notify_one();
        idle_.notify_all();
        return nullptr;
    }

    // Queues the item for the consumer (null: the stop marker). Returns the
    // item when the queue is closed, else null.
    std::unique_ptr<T> push(std::unique_ptr<T> item)
    {
        std::lock_guard lock(mutex_);
        if (closed_)
            return item;
        items_.push_back(std::move(item));
        ready_.notify_one();
        return nullptr;
    }

    // The consumer: waits until an item is queued and nobody works on one,
    // then takes it. resumed tells whether a producer began its work. The
    // consumer calls done() when it has finished a non-null item.
    std::unique_ptr<T> take(bool* resumed = nullptr)
    {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return !busy_ && !items_.empty(); });
        std::unique_ptr<T> item = std::move(items_.front());
        items_.pop_front();
        if (resumed)
            *resumed = headResumed_;
        headResumed_ = false;
        busy_ = item != nullptr;
        return item;
    }

    void done()
    {
        std::lock_guard lock(mutex_);
        busy_ = false;
        idle_.notify_all();
    }

    // Takes the head item without waiting, when there is one and nobody
    // works on one.
    std::unique_ptr<T> tryTake()
    {
        std::lock_guard lock(mutex_);
        if (busy_ || items_.empty())
            return nullptr;
        std::unique_ptr<T> item = std::move(items_.front());
        items_.pop_front();
        headResumed_ = false;
        return item;
    }

    // Waits up to `timeout` until nothing is queued or worked on; whether
    // that came about.
    template <typename Duration>
    bool waitIdle(Duration timeout)
    {
        std::unique_lock lock(mutex_);
        return idle_.wait_for(lock, timeout, [this] { return closed_ || (!busy_ && items_.empty()); });
    }

    // Waits for the work in progress, closes the queue and hands back what
    // was still queued. The consumer must have ended.
    Items close()
    {
        std::unique_lock lock(mutex_);
        closed_ = true;
        idle_.notify_all();
        idle_.wait(lock, [this] { return !busy_; });
        headResumed_ = false;
        Items left;
        left.swap(items_);
        return left;
    }

    // Opens a closed queue again, for a new consumer.
    void reopen()
    {
        std::lock_guard lock(mutex_);
        closed_ = false;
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
    std::mutex mutex_;
    std::condition_variable ready_;  // the consumer waits for an item
    std::condition_variable idle_;   // close() and waitIdle() wait for the work in progress
    Items items_;                    // guarded by mutex_
    bool busy_ = false;              // an item is being worked on; guarded by mutex_
    bool headResumed_ = false;       // the head item's work was begun; guarded by mutex_
    bool closed_ = false;            // guarded by mutex_
};
