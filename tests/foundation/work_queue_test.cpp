/*
 * Tests of a locked list of owned items. pop blocks until something is pushed, a pushed null comes
 * back as null, and each producer's items keep push order. removeIf and withLock work on the list
 * in place.
 */
#include "foundation/work_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>
#include <vector>

namespace {

TEST(WorkQueue, PopBlocksUntilAPushAndTheNullMarkerComesBackAsNull)
{
    WorkQueue<int> queue;
    std::atomic<bool> popped{false};
    std::unique_ptr<int> first;
    // Starts non-null, so the null check below proves the second pop returned null rather than
    // never having run.
    std::unique_ptr<int> second = std::make_unique<int>(0);
    std::thread consumer([&] {
        first = workQueuePop(queue);
        second = workQueuePop(queue);
        popped = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(popped);  // nothing to take yet
    workQueuePush(queue, std::make_unique<int>(7));
    // The template argument is spelled out because nullptr alone cannot tell the function its item
    // type.
    workQueuePush<int>(queue, nullptr);
    consumer.join();
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, 7);
    EXPECT_EQ(second, nullptr);
}

TEST(WorkQueue, EachProducersItemsComeOutInPushOrder)
{
    constexpr int kProducers = 4;
    constexpr int kPerProducer = 2000;
    WorkQueue<std::pair<int, int>> queue;
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
            for (int i = 0; i < kPerProducer; ++i)
                workQueuePush(queue, std::make_unique<std::pair<int, int>>(p, i));
        });
    }
    std::map<int, int> next;
    for (int n = 0; n < kProducers * kPerProducer; ++n) {
        auto item = workQueuePop(queue);
        ASSERT_TRUE(item);
        // Producers interleave freely, so only each producer's own sequence is checked; next[p]
        // starts at 0 through operator[].
        EXPECT_EQ(item->second, next[item->first]++) << "producer " << item->first;
    }
    for (auto& producer : producers)
        producer.join();
    EXPECT_TRUE(queue.empty());
}

TEST(WorkQueue, RemoveIfTakesEveryMatchAndCanEmptyTheList)
{
    WorkQueue<int> queue;
    for (int value : {1, 2, 1, 3, 1})
        workQueuePush(queue, std::make_unique<int>(value));
    // All three 1s are removed and the count of 3 comes back, while 2 and 3 stay in their order.
    EXPECT_EQ(workQueueRemoveIf(queue, [](const int* v) { return *v == 1; }), 3u);
    EXPECT_EQ(*workQueuePop(queue), 2);
    EXPECT_EQ(*workQueuePop(queue), 3);

    workQueuePush(queue, std::make_unique<int>(9));
    EXPECT_EQ(workQueueRemoveIf(queue, [](const int* v) { return *v == 9; }), 1u);
    EXPECT_TRUE(queue.empty());
}

TEST(WorkQueue, AnItemAddedUnderTheLockWakesTheConsumer)
{
    WorkQueue<int> queue;
    std::thread consumer([&] { EXPECT_EQ(*workQueuePop(queue), 5); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Pushing straight into the list under the lock must still wake the blocked pop, or join never
    // returns.
    queue.withLock([](auto& items) { items.push_back(std::make_unique<int>(5)); });
    consumer.join();
}

} // namespace
