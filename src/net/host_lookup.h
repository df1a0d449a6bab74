// Host name lookups that a stop never waits for.
//
// The system's resolver cannot be interrupted: with a name server that does
// not answer, getaddrinfo returns only after the resolver's own time-outs,
// which /etc/resolv.conf may stretch to minutes. So each lookup runs on a
// detached thread of its own, and its caller waits for the answer or for
// its HostResolver's cancel, whichever comes first; a cancelled caller
// leaves the thread to end in the resolver's own time.
//
// Those threads are bounded. A lookup of a name, port and hints that are
// already being looked up waits for the lookup under way instead of
// starting another, so a service stopped and started again while its
// lookup hangs finds that lookup still running and starts none: at most
// one thread per name. At most kLookupThreadLimit run in the whole process;
// past that, and when the system refuses the thread, a lookup fails at once
// with EAI_AGAIN and a log line, and its caller tries again at its next
// pass as after any failed lookup.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <netdb.h>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <vector>

inline constexpr std::size_t kLookupThreadLimit = 16;

// One address of a lookup's answer, as getaddrinfo gives it.
struct ResolvedAddress {
    int family = 0;
    int socktype = 0;
    int protocol = 0;
    sockaddr_storage address{};
    socklen_t length = 0;

    const sockaddr* socketAddress() const { return reinterpret_cast<const sockaddr*>(&address); }
};

struct LookupResult {
    int error = 0;  // 0, or getaddrinfo's error (EAI_*), for gai_strerror
    std::vector<ResolvedAddress> addresses;
};

struct PendingLookup;

// The lookups of one caller (a service, the relay client): one at a time,
// from one thread; cancel from any thread.
class HostResolver {
public:
    // The addresses of host:port for these hints (ai_flags, ai_family,
    // ai_socktype, ai_protocol). Blocks: until the resolver answers or
    // cancel() is called; nothing when cancelled (before the call or
    // during it).
    std::optional<LookupResult> lookUp(const std::string& host, const std::string& port, const addrinfo& hints);

    // Ends the lookup under way at once, and makes every later one end at
    // once until reset(). Blocks: no.
    void cancel();
    // Lookups wait for their answers again (a service's next start).
    void reset();

private:
    std::atomic<bool> cancelled_{false};
    std::mutex mutex_;
    std::shared_ptr<PendingLookup> waitingFor_;  // guarded by mutex_
};
