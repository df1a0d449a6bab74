#include "support/thread_refusal.h"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

constexpr int kExempting[] = {CAP_SYS_ADMIN, CAP_SYS_RESOURCE};

// The calling thread's effective set with or without the exempting two;
// the permitted set keeps them, so they can come back.
bool setExempt(bool exempt)
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (syscall(SYS_capget, &header, data) != 0)
        return false;
    for (const int capability : kExempting) {
        const unsigned bit = 1u << (capability % 32);
        if (exempt)
            data[capability / 32].effective |= bit;
        else
            data[capability / 32].effective &= ~bit;
    }
    return syscall(SYS_capset, &header, data) == 0;
}

// The raw call changes the calling thread only; the C library's setresuid
// would change every thread of the process.
bool setThreadRealUser(uid_t user)
{
    return syscall(SYS_setresuid, user, static_cast<uid_t>(-1), static_cast<uid_t>(-1)) == 0;
}

// A real user id nobody else has: far above the usual ranges, one per test
// process.
uid_t unusedUser()
{
    return static_cast<uid_t>(3'500'000'000u + (static_cast<unsigned>(getpid()) & 0xfffff));
}

} // namespace

ThreadRefusal::ThreadRefusal()
{
    if (geteuid() != 0 || getrlimit(RLIMIT_NPROC, &previousLimit_) != 0)
        return;
    if (!setThreadRealUser(unusedUser()))
        return;
    const rlimit none{0, previousLimit_.rlim_max};
    if (!setExempt(false) || setrlimit(RLIMIT_NPROC, &none) != 0) {
        setExempt(true);
        setThreadRealUser(0);
        return;
    }
    active_ = true;
}

ThreadRefusal::~ThreadRefusal()
{
    if (!active_)
        return;
    setrlimit(RLIMIT_NPROC, &previousLimit_);
    setExempt(true);
    setThreadRealUser(0);
}
