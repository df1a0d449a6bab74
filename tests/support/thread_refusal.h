// Refuses one thread any new thread or process, as the system does at its
// task limit (EAGAIN), while every other thread of the process goes on
// starting its own: for a test of what that thread does without the thread
// it asks for, inside a process that runs on.
//
// The calling thread alone takes a real user id that nothing else has and
// drops, from its effective set only, the two capabilities that exempt root
// from RLIMIT_NPROC (CAP_SYS_ADMIN and CAP_SYS_RESOURCE); the process's soft
// limit then allows no task at all. The other threads keep root as their
// real user, which the limit never applies to. Needs root; made and ended
// on the same thread.
#pragma once

#include <sys/resource.h>

class ThreadRefusal {
public:
    ThreadRefusal();
    // Gives the thread back its user, its capabilities and the process its
    // limit.
    ~ThreadRefusal();
    ThreadRefusal(const ThreadRefusal&) = delete;
    ThreadRefusal& operator=(const ThreadRefusal&) = delete;

    // False when the refusal could not be put in place (not root).
    bool active() const { return active_; }

private:
    bool active_ = false;
    rlimit previousLimit_{};
};
