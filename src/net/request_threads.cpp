/*
 * Runs requests on a few threads that start as they are needed. runRequest counts a request under
 * the mutex and starts a thread when every running one is taken and fewer than kRequestThreads
 * exist. It then queues the request under its connection id. Each thread pops and runs requests
 * until the queue is stopped. pending counts queued and running requests, so it sets both the
 * refusal bound and the moment a thread is added.
 */
#include "net/request_threads.h"

#include "foundation/log.h"
#include "foundation/round_robin_queue.h"
#include "foundation/thread_start.h"

#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

struct Request {
    std::function<void()> body;
};

struct RequestThreads {
    RoundRobinQueue<std::uint16_t, Request> queue;  // its own lock
    std::mutex mutex;                               // guards both fields below
    std::size_t pending = 0;                        // requests queued or running
    std::vector<std::thread> threads;
};

RequestThreads& requestThreads()
{
    static RequestThreads threads;
    return threads;
}

void requestThread()
{
    RequestThreads& all = requestThreads();
    // A null pop ends the thread. The request is destroyed before the count drops, so what it
    // captured is released while it still counts.
    while (std::unique_ptr<Request> request = all.queue.pop()) {
        request->body();
        request.reset();
        std::lock_guard lock(all.mutex);
        --all.pending;
    }
}

} // namespace

bool runRequest(std::uint16_t connectionId, const char* what, std::function<void()> body)
{
    RequestThreads& all = requestThreads();
    std::lock_guard lock(all.mutex);
    // With 4 threads and 64 waiting, 68 pending requests fill the bound, and the 69th is refused.
    if (all.pending >= kRequestThreads + kWaitingRequests) {
        logMessage(LOG_WARNING, "Refused %s of connection %u: %zu requests are waiting already", what, connectionId,
                   kWaitingRequests);
        return false;
    }
    // Every thread has a request of its own: one more thread, while the
    // bound allows. One the system refuses leaves the request to wait for
    // a running one, if there is any.
    if (all.pending >= all.threads.size() && all.threads.size() < kRequestThreads) {
        std::thread thread;
        if (const int error = tryStartThread(thread, requestThread)) {
            logThreadFailure("a request thread", error);
            if (all.threads.empty()) {
                logMessage(LOG_WARNING, "Refused %s of connection %u: no request thread runs", what, connectionId);
                return false;
            }
        } else {
            all.threads.push_back(std::move(thread));
        }
    }
    ++all.pending;
    all.queue.push(connectionId, std::make_unique<Request>(Request{std::move(body)}));
    return true;
}

void joinRequestThreads()
{
    RequestThreads& all = requestThreads();
    std::vector<std::thread> threads;
    // The queue is stopped before the threads are taken and joined. Whatever is still queued is
    // cleared after the joins, and the count is reset.
    all.queue.stop();
    {
        std::lock_guard lock(all.mutex);
        threads.swap(all.threads);
    }
    for (std::thread& thread : threads)
        thread.join();
    all.queue.clear();
    std::lock_guard lock(all.mutex);
    all.pending = 0;
}
