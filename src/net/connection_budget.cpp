/*
 * Counts the bytes held for each connection against its own limit and against one pool shared by
 * the whole server. acquire waits until both have room or the budget closes, then charges both
 * counters. release gives the bytes back and wakes any waiters. BudgetCharge holds a charge and
 * releases it when it is destroyed or replaced.
 */
#include "net/connection_budget.h"

#include <algorithm>
#include <unistd.h>
#include <utility>

namespace {

// Room freed in the pool by other connections wakes nobody: a receive
// thread held back by the pool looks again this often.
constexpr std::chrono::milliseconds kPoolRecheck{20};

std::size_t physicalMemory()
{
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || pageSize <= 0)
        return 0;
    return static_cast<std::size_t>(pages) * static_cast<std::size_t>(pageSize);
}

} // namespace

MemoryPool& serverMemoryPool()
{
    // The pool is half of physical memory, but never less than one connection's budget. With 8 GiB
    // the pool is 4 GiB, and when physicalMemory returns 0 it is kConnectionBudget.
    static MemoryPool pool(std::max(physicalMemory() / 2, kConnectionBudget));
    return pool;
}

ConnectionBudget::ConnectionBudget(std::size_t limit, MemoryPool& pool) : limit_(limit), pool_(pool) {}

ConnectionBudget::~ConnectionBudget()
{
    pool_.used_.fetch_sub(used_.load());
}

bool ConnectionBudget::grantable(std::size_t bytes, std::size_t own) const
{
    const std::size_t mine = used_.load();
    const std::size_t all = pool_.used_.load();
    // The limit may be passed while this connection holds no more than `own`. With a limit of 100,
    // 90 used and 20 asked, the request waits unless own is at least 90. The pool check likewise
    // passes whenever everything in the pool is this connection's.
    const bool fitsHere = mine + bytes <= limit_ || mine <= own;
    const bool fitsPool = all + bytes <= pool_.ceiling_ || all <= mine;
    return fitsHere && fitsPool;
}

void ConnectionBudget::waitUntil(std::unique_lock<std::mutex>& lock, const std::function<bool()>& ready,
                                 std::chrono::milliseconds recheck)
{
    if (closed_ || ready())
        return;
    // Counted before looking again, so that a release either is seen here
    // or sees the count and wakes this wait.
    ++waiting_;
    while (!closed_ && !ready())
        room_.wait_for(lock, recheck);
    --waiting_;
}

bool ConnectionBudget::acquire(std::size_t bytes, std::size_t own)
{
    std::unique_lock lock(mutex_);
    waitUntil(lock, [&] { return grantable(bytes, own); }, kPoolRecheck);
    if (closed_)
        return false;
    charge(bytes);
    return true;
}

bool ConnectionBudget::holdBackUntil(const std::function<bool()>& ready, std::chrono::milliseconds recheck)
{
    std::unique_lock lock(mutex_);
    waitUntil(lock, ready, recheck);
    return !closed_;
}

void ConnectionBudget::charge(std::size_t bytes)
{
    used_.fetch_add(bytes);
    pool_.used_.fetch_add(bytes);
}

void ConnectionBudget::release(std::size_t bytes)
{
    used_.fetch_sub(bytes);
    pool_.used_.fetch_sub(bytes);
    if (waiting_.load() > 0) {
        std::lock_guard lock(mutex_);
        room_.notify_all();
    }
}

void ConnectionBudget::close()
{
    std::lock_guard lock(mutex_);
    closed_ = true;
    room_.notify_all();
}

BudgetCharge::BudgetCharge(std::shared_ptr<ConnectionBudget> budget, std::size_t bytes, std::size_t alreadyCharged)
    : budget_(std::move(budget)), bytes_(budget_ ? bytes : 0)
{
    // Only the part not already admitted is charged here, yet the destructor releases all of
    // bytes_. For example, 100 bytes with 60 admitted charges 40 and later releases 100.
    if (budget_ && bytes_ > alreadyCharged)
        budget_->charge(bytes_ - alreadyCharged);
}

BudgetCharge::BudgetCharge(BudgetCharge&& other) noexcept
    : budget_(std::move(other.budget_)), bytes_(std::exchange(other.bytes_, 0))
{
}

BudgetCharge& BudgetCharge::operator=(BudgetCharge&& other) noexcept
{
    if (this != &other) {
        if (budget_)
            budget_->release(bytes_);
        budget_ = std::move(other.budget_);
        bytes_ = std::exchange(other.bytes_, 0);
    }
    return *this;
}

BudgetCharge::~BudgetCharge()
{
    if (budget_)
        budget_->release(bytes_);
}

void BudgetCharge::resize(std::size_t bytes)
{
    if (!budget_)
        return;
    // The budget moves by the difference only. charge() never waits or checks a limit, so growing
    // may pass both.
    if (bytes > bytes_)
        budget_->charge(bytes - bytes_);
    else if (bytes < bytes_)
        budget_->release(bytes_ - bytes);
    bytes_ = bytes;
}
