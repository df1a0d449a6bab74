// RoundRobinQueue: a queue with one consumer that serves its producers in
// turn. Each key (a client, say) has a FIFO of its own; the consumer takes
// the head of the next key's FIFO, round-robin over the keys that have
// items waiting. So a key that queues a thousand items delays another
// key's next item by at most one item, and each key's items keep their
// order.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

template <typename Key, typename T>
class RoundRobinQueue {
public:
    RoundRobinQueue() = default;
    RoundRobinQueue(const RoundRobinQueue&) = delete;
    RoundRobinQueue& operator=(const RoundRobinQueue&) = delete;

    // Appends to the key's FIFO; a key that had nothing waiting joins the
    // end of the turn. Never blocks beyond the lock.
    void push(const Key& key, std::unique_ptr<T> item)
    {
        std::lock_guard lock(mutex_);
        auto [entry, added] = waiting_.try_emplace(key);
        entry->second.push_back(std::move(item));
        if (added)
            turn_.push_back(key);
        ready_.notify_one();
    }

    // Blocks until an item is waiting or the queue is stopped; then the
    // head item of the key whose turn it is, or null once stopped.
    std::unique_ptr<T> pop()
    {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return stopped_ || !turn_.empty(); });
        if (stopped_)
            return nullptr;
        const Key key = turn_.front();
        turn_.pop_front();
        const auto entry = waiting_.find(key);
        std::unique_ptr<T> item = std::move(entry->second.front());
        entry->second.pop_front();
        if (entry->second.empty())
            waiting_.erase(entry);
        else
            turn_.push_back(key);
        return item;
    }

    // From now on pop() returns null at once; what waits stays until clear().
    void stop()
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
        ready_.notify_all();
    }

    // Drops every item and opens a stopped queue again.
    void clear()
    {
        std::map<Key, std::deque<std::unique_ptr<T>>> doomed;
        {
            std::lock_guard lock(mutex_);
            doomed.swap(waiting_);
            turn_.clear();
            stopped_ = false;
        }
        // Items are destroyed outside the lock: their destructors may log.
    }

    std::size_t size()
    {
        std::lock_guard lock(mutex_);
        std::size_t count = 0;
        for (const auto& [key, items] : waiting_)
            count += items.size();
        return count;
    }

private:
    std::mutex mutex_;
    std::condition_variable ready_;                          // the consumer waits for an item
    std::map<Key, std::deque<std::unique_ptr<T>>> waiting_;  // guarded by mutex_; no empty FIFO
    std::deque<Key> turn_;                                   // keys with items, next first; guarded by mutex_
    bool stopped_ = false;                                   // guarded by mutex_
};
