/*
 * Checks how RunLoop runs work posted to an EventSource: on the thread running the loop that holds
 * the source, in posting order, and never inside post itself. A source with no loop keeps its work
 * pending until it is added. Adding a source to a second loop takes it away from the first.
 * LoopThread runs a loop on its own thread, and Recorder's waitFor collects what the work records.
 */
#include "usb/host/run_loop.h"
#include "usb_test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

using namespace usbhost;
using usbtest::LoopThread;
using usbtest::Recorder;

TEST(RunLoop, WorkRunsOnTheLoopsThreadInOrderNeverInsidePost)
{
    LoopThread loop;
    auto source = std::make_shared<EventSource>();
    loop.loop()->addSource(source);
    Recorder<std::pair<int, std::thread::id>> ran;
    for (int i = 0; i < 5; ++i)
        source->post([&ran, i] { ran.add({i, std::this_thread::get_id()}); });
    const auto events = ran.waitFor(5);
    ASSERT_EQ(events.size(), 5u);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(events[i].first, i);
        EXPECT_EQ(events[i].second, loop.id());
    }
}

TEST(RunLoop, PostingOnTheLoopsOwnThreadRunsOnlyWhenTheLoopRuns)
{
    auto source = std::make_shared<EventSource>();
    RunLoop::current()->addSource(source);
    bool ran = false;
    // Even when posted from the loop's own thread, the work only waits in the queue; post never
    // runs it.
    source->post([&] { ran = true; });
    EXPECT_FALSE(ran);
    // Run with true, the loop returns HandledSource once the queued work has run.
    EXPECT_EQ(runCurrentLoop(std::chrono::seconds(5), true), RunResult::HandledSource);
    EXPECT_TRUE(ran);
    RunLoop::current()->removeSource(source);
}

TEST(RunLoop, WorkWaitsInASourceOnNoLoopUntilItIsAdded)
{
    LoopThread loop;
    auto source = std::make_shared<EventSource>();
    Recorder<int> ran;
    source->post([&] { ran.add(1); });
    EXPECT_EQ(source->pendingCount(), 1u);
    loop.loop()->addSource(source);
    EXPECT_EQ(ran.waitFor(1).size(), 1u);

    loop.loop()->removeSource(source);
    EXPECT_FALSE(loop.loop()->containsSource(source));
    source->post([&] { ran.add(2); });
    EXPECT_EQ(source->pendingCount(), 1u);  // no loop takes it
    loop.loop()->addSource(source);
    EXPECT_EQ(ran.waitFor(2), (std::vector<int>{1, 2}));
}

TEST(RunLoop, StopEndsTheRunAndAStopBeforeARunEndsTheNextOne)
{
    // A stop issued while no run is in progress is kept and ends the next run at once. It is used
    // up there, so the run after it times out.
    RunLoop::current()->stop();
    EXPECT_EQ(runCurrentLoop(std::chrono::seconds(5), false), RunResult::Stopped);
    EXPECT_EQ(runCurrentLoop(std::chrono::milliseconds(1), false), RunResult::TimedOut);

    const std::shared_ptr<RunLoop> loop = RunLoop::current();
    // stop may come from another thread and still ends the run waiting on this one.
    std::thread stopper([loop] { loop->stop(); });
    EXPECT_EQ(runCurrentLoop(std::chrono::seconds(30), false), RunResult::Stopped);
    stopper.join();
}

TEST(RunLoop, ASourceAddedToASecondLoopMovesThere)
{
    LoopThread first;
    LoopThread second;
    auto source = std::make_shared<EventSource>();
    first.loop()->addSource(source);
    second.loop()->addSource(source);
    Recorder<std::thread::id> ran;
    source->post([&] { ran.add(std::this_thread::get_id()); });
    const auto threads = ran.waitFor(1);
    ASSERT_EQ(threads.size(), 1u);
    EXPECT_EQ(threads[0], second.id());
    EXPECT_FALSE(first.loop()->containsSource(source));
}

} // namespace
