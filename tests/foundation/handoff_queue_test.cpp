/*
 * Tests HandoffQueue, in which submit either runs the work on the calling thread while no other
 * item is being worked on, or queues the item for a consumer that calls take and then done. Work
 * that returns false hands its item on to the consumer, which then sees it with resumed set. A
 * null item ends the consumer's take loop. close waits for any work in progress and hands back
 * what is still queued. After that, submit and push give items back until reopen is called.
 */
#include "foundation/handoff_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using Item = std::pair<int, int>;  // producer, sequence number

TEST(HandoffQueue, AnIdleQueueRunsTheWorkOnTheCallingThreadABusyOneQueuesIt)
{
    HandoffQueue<int> queue;
    std::thread::id ranOn;
    // On an idle queue, submit runs the work right here and returns null.
    EXPECT_EQ(queue.submit(std::make_unique<int>(1), [&](int&) {
        ranOn = std::this_thread::get_id();
        // While this work runs, another item has to wait for the consumer.
        EXPECT_EQ(queue.submit(std::make_unique<int>(2), [](int&) {
            ADD_FAILURE() << "ran while busy";
            return true;
        }),
                  nullptr);
        return true;
    }),
              nullptr);
    EXPECT_EQ(ranOn, std::this_thread::get_id());
    // Only the nested item is queued; the outer one was finished inline.
    ASSERT_EQ(queue.size(), 1u);
    auto item = queue.take();
    ASSERT_TRUE(item);
    EXPECT_EQ(*item, 2);
    queue.done();
}

// Producers and the consumer work on items concurrently: never two at once,
// and each producer's items in the order it submitted them.
TEST(HandoffQueue, ItemsAreWorkedOnOneAtATimeInSubmissionOrder)
{
    constexpr int kProducers = 4;
    constexpr int kPerProducer = 3000;
    HandoffQueue<Item> queue;
    std::atomic<int> working{0};
    std::atomic<int> overlaps{0};
    // Counts the work that ran on producer threads instead of the consumer.
    std::atomic<int> inline_{0};
    std::map<int, int> next;  // only touched inside the work
    std::atomic<int> outOfOrder{0};
    auto work = [&](Item& item) {
        // Any other work running at this moment counts as an overlap.
        if (working.fetch_add(1) != 0)
            ++overlaps;
        // Each producer's sequence numbers must arrive as 0, 1, 2 and so on.
        if (item.second != next[item.first]++)
            ++outOfOrder;
        working.fetch_sub(1);
        return true;
    };
    std::thread consumer([&] {
        while (auto item = queue.take()) {
            work(*item);
            queue.done();
        }
    });
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
            for (int i = 0; i < kPerProducer; ++i)
                queue.submit(std::make_unique<Item>(p, i), [&](Item& item) {
                    ++inline_;
                    return work(item);
                });
        });
    }
    for (auto& producer : producers)
        producer.join();
    // The null item makes take return null once everything before it is taken, which ends the
    // consumer.
    queue.push(nullptr);
    consumer.join();
    EXPECT_EQ(overlaps, 0);
    EXPECT_EQ(outOfOrder, 0);
    for (int p = 0; p < kProducers; ++p)
        EXPECT_EQ(next[p], kPerProducer);
    // With 12000 submissions, at least some must have found the queue idle and run inline.
    EXPECT_GT(inline_, 0);
}

TEST(HandoffQueue, UnfinishedWorkGoesToTheConsumerAheadOfLaterItems)
{
    HandoffQueue<int> queue;
    queue.submit(std::make_unique<int>(1), [&](int&) {
        queue.submit(std::make_unique<int>(2), [](int&) { return true; });
        // Returning false leaves item 1 unfinished, so it goes to the consumer ahead of items 2
        // and 3.
        return false;
    });
    queue.submit(std::make_unique<int>(3), [](int&) { return true; });
    bool resumed = false;
    auto first = queue.take(&resumed);
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, 1);
    // Item 1 comes back marked as resumed because its work had already started.
    EXPECT_TRUE(resumed);
    // Nothing runs beside the consumer's item.
    queue.submit(std::make_unique<int>(4), [](int&) {
        ADD_FAILURE() << "ran beside the consumer";
        return true;
    });
    queue.done();
    for (int expected : {2, 3, 4}) {
        auto item = queue.take(&resumed);
        ASSERT_TRUE(item);
        EXPECT_EQ(*item, expected);
        EXPECT_FALSE(resumed);
        queue.done();
    }
}

TEST(HandoffQueue, CloseWaitsForTheWorkInProgressThenHandsItemsBack)
{
    HandoffQueue<int> queue;
    std::atomic<bool> started{false};
    std::atomic<bool> release{false};
    std::atomic<bool> finished{false};
    std::thread producer([&] {
        queue.submit(std::make_unique<int>(1), [&](int&) {
            started = true;
            while (!release)
                std::this_thread::yield();
            finished = true;
            return true;
        });
    });
    while (!started)
        std::this_thread::yield();
    // The work on item 1 is still in progress, so this item waits in the queue.
    queue.push(std::make_unique<int>(2));
    std::thread closer([&] {
        // close blocks until the work on item 1 returns, then hands back the queued item.
        auto left = queue.close();
        EXPECT_TRUE(finished);
        ASSERT_EQ(left.size(), 1u);
        EXPECT_EQ(*left.front(), 2);
    });
    // Gives close time to block before the work is released; the check on finished proves that it
    // waited.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    release = true;
    closer.join();
    producer.join();

    auto back = queue.submit(std::make_unique<int>(3), [](int&) {
        ADD_FAILURE() << "ran on a closed queue";
        return true;
    });
    // A closed queue runs no work and returns the item to the caller.
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, 3);
    // push on a closed queue also hands the item back.
    EXPECT_TRUE(queue.push(std::make_unique<int>(4)));
    queue.reopen();
    // After reopen, push accepts the item and returns null.
    EXPECT_EQ(queue.push(std::make_unique<int>(5)), nullptr);
}

TEST(HandoffQueue, WorkThatThrowsLeavesTheQueueUsable)
{
    HandoffQueue<int> queue;
    // The exception passes out of submit to the caller.
    EXPECT_THROW(queue.submit(std::make_unique<int>(1), [](int&) -> bool { throw std::runtime_error("boom"); }),
                 std::runtime_error);
    bool ran = false;
    queue.submit(std::make_unique<int>(2), [&](int&) { return ran = true; });
    EXPECT_TRUE(ran);
    // The item whose work threw is not left queued.
    EXPECT_TRUE(queue.close().empty());
}

} // namespace
