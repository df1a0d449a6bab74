// Starting a thread without letting the system's refusal end the process.
//
// std::thread throws when the system gives no more threads (EAGAIN at a
// thread or process limit, or no memory for a stack), and an exception that
// leaves a thread body or a destructor calls std::terminate. Every thread
// the server starts goes through these two calls instead: the caller learns
// the error number and decides what to do without that piece of work (a
// device not managed, a connection refused, a request answered as failed).
// The callable is lost with a refused thread, so a caller that must answer
// afterwards keeps what it needs outside it.
#pragma once

#include <cerrno>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

// Starts `thread` running fn(args...). Returns 0, or the error number the
// system refused it with; `thread` is then left as it was. Blocks: no.
template <typename Fn, typename... Args>
int tryStartThread(std::thread& thread, Fn&& fn, Args&&... args) noexcept
{
    try {
        thread = std::thread(std::forward<Fn>(fn), std::forward<Args>(args)...);
        return 0;
    } catch (const std::system_error& error) {
        return error.code().value() != 0 ? error.code().value() : EAGAIN;
    } catch (const std::bad_alloc&) {
        return ENOMEM;
    }
}

// The same for a thread nobody joins.
template <typename Fn, typename... Args>
int tryStartDetachedThread(Fn&& fn, Args&&... args) noexcept
{
    std::thread thread;
    const int error = tryStartThread(thread, std::forward<Fn>(fn), std::forward<Args>(args)...);
    if (error == 0)
        thread.detach();
    return error;
}

// Logs at level 3 "Failed to create <what> due to error <number> (<text>)".
void logThreadFailure(const char* what, int error);
