#include "net/request_threads.h"

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace {

struct RequestThread {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);
};

struct RequestThreads {
    std::mutex mutex;  // guards threads
    std::list<RequestThread> threads;
};

RequestThreads& requestThreads()
{
    static RequestThreads threads;
    return threads;
}

} // namespace

void startRequestThread(std::function<void()> body)
{
    std::list<RequestThread> finished;
    RequestThreads& all = requestThreads();
    {
        std::lock_guard lock(all.mutex);
        for (auto it = all.threads.begin(); it != all.threads.end();) {
            const auto next = std::next(it);
            if (it->ended->load())
                finished.splice(finished.end(), all.threads, it);
            it = next;
        }
        RequestThread started;
        started.thread = std::thread([body = std::move(body), ended = started.ended] {
            body();
            ended->store(true);
        });
        all.threads.push_back(std::move(started));
    }
    for (RequestThread& done : finished)
        done.thread.join();
}

void joinRequestThreads()
{
    std::list<RequestThread> running;
    {
        std::lock_guard lock(requestThreads().mutex);
        running.swap(requestThreads().threads);
    }
    for (RequestThread& thread : running)
        thread.thread.join();
}
