// The memory a connection holds on its client's behalf: the requests it
// has read and not yet dispatched, what its dispatched requests hold until
// they are answered (their replies with the buffers made ready for IN
// transfers, their records in the device's op queue, the bind queue or the
// hub workers' queue, their transfers with their copies of OUT data on the
// device), and its transmit queue. A connection's budget caps it, and every
// budget draws on one server-wide pool, so that neither one client nor a
// crowd of them can take the machine's memory. Everything counts what it
// takes of the heap (Message::heapCost, foundation/heap_cost.h), not only
// its bytes: for a small message or request that is several times as much,
// so a flood of small ones stops at the budget as a flood of large ones
// does.
//
// Only the receive thread waits for the budget (acquire), before it reads a
// request's bytes off the socket: while it waits, TCP flow control holds
// that one client back and nothing it sent is lost or refused. It also
// admits each request, before dispatching it, at the most the request will
// hold until it is answered (requestAdmission, net/dispatch.h), and what the
// request's handler charges is drawn from that, so that a request's later
// charges stay within what was granted and only come down. Replies and
// notices are charged without waiting.
#pragma once

#include "net/frame_assembler.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>

// A connection's budget: room for five maximum-size (50 MiB) messages, or
// for eight 4 MiB bulk transfers in flight with their replies several times
// over. A client that stays within it is never held back.
constexpr std::size_t kConnectionBudget = 256u << 20;

// How long a connection that is held back by its budget may leave its
// replies unread (its transmit queue not moving) before it is removed.
constexpr std::chrono::seconds kUnreadRepliesLimit{5};

// The server-wide ceiling under which budgets are granted.
class MemoryPool {
public:
    explicit MemoryPool(std::size_t ceiling) : ceiling_(ceiling) {}
    MemoryPool(const MemoryPool&) = delete;
    MemoryPool& operator=(const MemoryPool&) = delete;

    std::size_t ceiling() const { return ceiling_; }
    std::size_t used() const { return used_.load(std::memory_order_relaxed); }

private:
    friend class ConnectionBudget;
    const std::size_t ceiling_;
    std::atomic<std::size_t> used_{0};
};

// Half the machine's physical memory (at least one connection's budget):
// what the other half holds (the program, the kernel's socket buffers, the
// rest of the system) is not the clients' to take.
MemoryPool& serverMemoryPool();

class ConnectionBudget final : public FrameBudget {
public:
    explicit ConnectionBudget(std::size_t limit = kConnectionBudget, MemoryPool& pool = serverMemoryPool());
    // Gives back to the pool what is still charged: requests that were
    // queued when the connection went.
    ~ConnectionBudget();
    ConnectionBudget(const ConnectionBudget&) = delete;
    ConnectionBudget& operator=(const ConnectionBudget&) = delete;

    // The receive thread: waits until `bytes` more fit in this budget and
    // in the pool, then charges them; false (nothing charged) once closed.
    // `own` is what the caller already holds for the same request: a
    // request that needs more than is left is granted once the connection
    // holds nothing else (its earlier work answered), and once nobody else
    // holds anything of the pool, so a connection never waits for itself.
    bool acquire(std::size_t bytes, std::size_t own = 0) override;
    // Waits, held back as in acquire, until ready() holds (looked at every
    // `recheck`, and at every release); false once closed.
    bool holdBackUntil(const std::function<bool()>& ready, std::chrono::milliseconds recheck);
    // Charges without waiting (replies, transfer buffers, notices).
    void charge(std::size_t bytes);
    void release(std::size_t bytes) override;

    // Ends every wait in acquire, now and later (the connection is going).
    void close();

    std::size_t limit() const { return limit_; }
    std::size_t used() const { return used_.load(std::memory_order_relaxed); }
    // Whether the connection waits for room right now.
    bool heldBack() const { return waiting_.load() > 0; }

private:
    bool grantable(std::size_t bytes, std::size_t own) const;
    // Waits under the lock until ready() holds or the budget is closed.
    void waitUntil(std::unique_lock<std::mutex>& lock, const std::function<bool()>& ready,
                   std::chrono::milliseconds recheck);

    const std::size_t limit_;
    MemoryPool& pool_;
    std::atomic<std::size_t> used_{0};
    std::atomic<int> waiting_{0};  // threads held back
    std::mutex mutex_;
    std::condition_variable room_;  // a release while the receive thread waits
    bool closed_ = false;           // guarded by mutex_
};

// Bytes charged to a budget for as long as this object lives.
class BudgetCharge {
public:
    BudgetCharge() = default;
    // `alreadyCharged` of the bytes were charged before (an admission):
    // only the rest is charged now.
    BudgetCharge(std::shared_ptr<ConnectionBudget> budget, std::size_t bytes, std::size_t alreadyCharged = 0);
    BudgetCharge(BudgetCharge&& other) noexcept;
    BudgetCharge& operator=(BudgetCharge&& other) noexcept;
    ~BudgetCharge();

    // Charges `bytes` from now on instead (without waiting, as charge does).
    void resize(std::size_t bytes);

private:
    std::shared_ptr<ConnectionBudget> budget_;
    std::size_t bytes_ = 0;
};
