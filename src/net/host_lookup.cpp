#include "net/host_lookup.h"

#include "foundation/log.h"
#include "foundation/thread_start.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <map>

// One running lookup: held by its thread and by every caller waiting for it.
struct PendingLookup {
    std::mutex mutex;
    std::condition_variable answered;
    bool done = false;    // guarded by mutex
    LookupResult result;  // guarded by mutex
};

namespace {

// The running lookups by name, port and hints; an entry goes when its
// thread has its answer, so the size is the number of lookup threads.
struct LookupRegistry {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<PendingLookup>> running;  // guarded by mutex
};

// Shared with every lookup thread, which may outlive the process's statics.
const std::shared_ptr<LookupRegistry>& registry()
{
    static const auto shared = std::make_shared<LookupRegistry>();
    return shared;
}

std::string keyOf(const std::string& host, const std::string& port, const addrinfo& hints)
{
    std::string key = host;
    key += '\0';
    key += port;
    for (const int value : {hints.ai_flags, hints.ai_family, hints.ai_socktype, hints.ai_protocol}) {
        key += '\0';
        key += std::to_string(value);
    }
    return key;
}

LookupResult resolve(const std::string& host, const std::string& port, const addrinfo& hints)
{
    LookupResult result;
    addrinfo* found = nullptr;
    result.error = getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
    if (result.error != 0)
        return result;
    for (const addrinfo* r = found; r; r = r->ai_next) {
        ResolvedAddress address;
        address.family = r->ai_family;
        address.socktype = r->ai_socktype;
        address.protocol = r->ai_protocol;
        address.length = static_cast<socklen_t>(std::min<std::size_t>(r->ai_addrlen, sizeof address.address));
        std::memcpy(&address.address, r->ai_addr, address.length);
        result.addresses.push_back(address);
    }
    freeaddrinfo(found);
    return result;
}

void lookupThread(std::shared_ptr<LookupRegistry> lookups, std::shared_ptr<PendingLookup> pending, std::string key,
                  std::string host, std::string port, addrinfo hints)
{
    LookupResult result = resolve(host, port, hints);
    {
        std::lock_guard lock(lookups->mutex);
        lookups->running.erase(key);
    }
    {
        std::lock_guard lock(pending->mutex);
        pending->result = std::move(result);
        pending->done = true;
    }
    pending->answered.notify_all();
}

// The lookup of the key under way, or a new one; null (logged) when none
// may be started.
std::shared_ptr<PendingLookup> startOrJoin(const std::string& host, const std::string& port, const addrinfo& hints)
{
    const std::shared_ptr<LookupRegistry>& lookups = registry();
    const std::string key = keyOf(host, port, hints);
    std::lock_guard lock(lookups->mutex);
    if (const auto running = lookups->running.find(key); running != lookups->running.end())
        return running->second;
    if (lookups->running.size() >= kLookupThreadLimit) {
        logMessage(LOG_WARNING, "Not looking up %s: %zu lookups are still waiting for the name server", host.c_str(),
                   lookups->running.size());
        return nullptr;
    }
    auto pending = std::make_shared<PendingLookup>();
    // The four fields the key holds; the others point into the caller's
    // memory, which the thread may outlive.
    addrinfo copied{};
    copied.ai_flags = hints.ai_flags;
    copied.ai_family = hints.ai_family;
    copied.ai_socktype = hints.ai_socktype;
    copied.ai_protocol = hints.ai_protocol;
    if (const int error = tryStartDetachedThread(lookupThread, lookups, pending, key, host, port, copied)) {
        logThreadFailure("a name lookup thread", error);
        return nullptr;
    }
    lookups->running.emplace(key, pending);
    return pending;
}

} // namespace

std::optional<LookupResult> HostResolver::lookUp(const std::string& host, const std::string& port,
                                                 const addrinfo& hints)
{
    if (cancelled_)
        return std::nullopt;
    const std::shared_ptr<PendingLookup> pending = startOrJoin(host, port, hints);
    if (!pending)
        return LookupResult{EAI_AGAIN, {}};
    {
        // cancel() sets the flag before it takes this lock: either it sees
        // this lookup, or the flag is seen here.
        std::lock_guard lock(mutex_);
        if (cancelled_)
            return std::nullopt;
        waitingFor_ = pending;
    }
    std::optional<LookupResult> result;
    {
        std::unique_lock lock(pending->mutex);
        pending->answered.wait(lock, [&] { return pending->done || cancelled_; });
        if (pending->done)
            result = pending->result;  // a copy: other callers may share the answer
    }
    std::lock_guard lock(mutex_);
    waitingFor_.reset();
    return result;
}

void HostResolver::cancel()
{
    cancelled_ = true;
    std::shared_ptr<PendingLookup> pending;
    {
        std::lock_guard lock(mutex_);
        pending = waitingFor_;
    }
    if (!pending)
        return;
    {
        // Between the waiter's look at the flag and its sleep, this waits.
        std::lock_guard lock(pending->mutex);
    }
    pending->answered.notify_all();
}

void HostResolver::reset()
{
    cancelled_ = false;
}
