// Where hub and port requests run, the port-power list, and the pause of a
// power cycle, all living as long as the device layer runs.
#include "foundation/heap_cost.h"
#include "foundation/status.h"
#include "foundation/thread_start.h"
#include "foundation/work_queue.h"
#include "hooks/hooks.h"
#include "usb/hub_ports.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <pthread.h>
#include <thread>
#include <vector>

namespace {

struct HubJob {
    std::function<void()> run;
    std::function<void()> refuse;  // answers it without running (-19)
};

struct HubState {
    std::mutex mutex;  // guards everything below
    std::condition_variable changed;     // a job came, or the workers are to end
    std::condition_variable pauseEnded;  // power-cycle pauses are to end
    bool running = false;
    bool waitsEnded = false;  // power-cycle pauses end at once
    std::deque<HubJob> jobs;
    std::size_t idle = 0;
    std::vector<std::thread> workers;

    WorkQueue<PortPowerMemo> memos;  // its own lock
};

HubState& state()
{
    static auto* s = new HubState;  // hook runners on other threads may come late
    return *s;
}

void hubWorker()
{
    pthread_setname_np(pthread_self(), "tlusbd-hub");
    HubState& s = state();
    std::unique_lock lock(s.mutex);
    for (;;) {
        ++s.idle;
        s.changed.wait(lock, [&] { return !s.running || !s.jobs.empty(); });
        --s.idle;
        if (s.jobs.empty())
            return;  // stopped
        HubJob job = std::move(s.jobs.front());
        s.jobs.pop_front();
        lock.unlock();
        job.run();
        job = {};
        lock.lock();
    }
}

void submit(HubJob job)
{
    HubState& s = state();
    {
        std::lock_guard lock(s.mutex);
        if (s.running) {
            if (s.idle < s.jobs.size() + 1 && s.workers.size() < kHubWorkers) {
                std::thread worker;
                if (const int error = tryStartThread(worker, hubWorker))
                    logThreadFailure("a hub worker", error);
                else
                    s.workers.push_back(std::move(worker));
            }
            // A job no worker will ever take is answered at once; otherwise
            // it waits for a running worker.
            if (!s.workers.empty()) {
                s.jobs.push_back(std::move(job));
                s.changed.notify_one();
                return;
            }
        }
    }
    job.refuse();
}

template <typename Request, typename Body>
void submitRequest(std::unique_ptr<Request> request, Body body)
{
    std::shared_ptr<Request> shared(std::move(request));
    submit({[shared, body] { body(*shared); }, [shared] { shared->callback(kStatusNoDevice); }});
}

// The share a shared_ptr made from a unique_ptr allocates: its vtable, two
// counts and the pointer.
constexpr std::size_t kSharedCount = 3 * sizeof(void*);
// What submitRequest's two pieces of work capture: the shared record, and
// the body too.
constexpr std::size_t kRunCaptures = sizeof(std::shared_ptr<PortStatusRequest>) + sizeof(void (*)(PortStatusRequest&));
constexpr std::size_t kRefuseCaptures = sizeof(std::shared_ptr<PortStatusRequest>);

void pausePowerCycle(std::chrono::milliseconds time)
{
    HubState& s = state();
    std::unique_lock lock(s.mutex);
    s.pauseEnded.wait_for(lock, time, [&] { return s.waitsEnded; });
}

} // namespace

std::size_t hubRequestCost(std::size_t recordSize)
{
    return heapChunk(recordSize) + heapChunk(kSharedCount) + sizeof(HubJob) + heapChunk(kRunCaptures) +
           heapChunk(kRefuseCaptures);
}

void submitPortStatus(std::unique_ptr<PortStatusRequest> request)
{
    submitRequest(std::move(request), getPortStatusImpl);
}

void submitPortPower(std::unique_ptr<PortPowerRequest> request)
{
    submitRequest(std::move(request), portPowerThread);
}

void submitHubRequest(std::unique_ptr<HubControlRequest> request)
{
    submitRequest(std::move(request), hubRequest);
}

void rememberPortOf(std::uint32_t address, std::uint32_t hubAddress, std::uint8_t port)
{
    state().memos.withLock([&](auto& memos) {
        for (const auto& memo : memos) {
            if (memo->address == address)
                return;
        }
        memos.push_back(std::make_unique<PortPowerMemo>(PortPowerMemo{address, hubAddress, port}));
    });
}

std::optional<PortPowerMemo> rememberedPortOf(std::uint32_t address)
{
    std::optional<PortPowerMemo> found;
    state().memos.withFirst([address](const PortPowerMemo& memo) { return memo.address == address; },
                            [&](const PortPowerMemo& memo) { found = memo; });
    return found;
}

void startHubPorts()
{
    HubState& s = state();
    s.memos.clear();
    {
        std::lock_guard lock(s.mutex);
        s.running = true;
        s.waitsEnded = false;
    }
    setHookPortPower({[](std::uint32_t address, bool on) { return setPortPower(address, on ? 1 : 0); },
                      kPowerCycleOffTime, pausePowerCycle});
}

void endPortPowerWaits()
{
    HubState& s = state();
    std::lock_guard lock(s.mutex);
    s.waitsEnded = true;
    s.pauseEnded.notify_all();
}

void stopHubPorts()
{
    HubState& s = state();
    setHookPortPower({});
    std::deque<HubJob> left;
    std::vector<std::thread> workers;
    {
        std::lock_guard lock(s.mutex);
        s.running = false;
        s.waitsEnded = true;
        left.swap(s.jobs);
        workers.swap(s.workers);
        s.changed.notify_all();
        s.pauseEnded.notify_all();
    }
    for (HubJob& job : left)
        job.refuse();
    for (std::thread& worker : workers)
        worker.join();
    s.memos.clear();
}
