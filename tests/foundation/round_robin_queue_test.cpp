/*
 * Tests of a queue that keeps items under keys and serves the keys in turn, in the order they
 * first arrived, with each key's items in push order. pop blocks while the queue is empty and
 * returns null once it is stopped.
 */
#include "foundation/round_robin_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string popAll(RoundRobinQueue<int, std::string>& queue)
{
    std::string order;
    // Loops on size() rather than on pop() returning null, so an empty queue ends the drain
    // instead of blocking.
    while (queue.size() > 0)
        order += *queue.pop() + " ";
    return order;
}

TEST(RoundRobinQueue, KeysAreServedInTurnEachInItsOwnOrder)
{
    RoundRobinQueue<int, std::string> queue;
    for (const char* item : {"a1", "a2", "a3", "a4"})
        queue.push(1, std::make_unique<std::string>(item));
    queue.push(2, std::make_unique<std::string>("b1"));
    queue.push(3, std::make_unique<std::string>("c1"));
    queue.push(2, std::make_unique<std::string>("b2"));
    EXPECT_EQ(queue.size(), 7u);
    // Key 1 has four items, so once keys 2 and 3 run dry it is served alone, and a3 and a4 close
    // the order.
    EXPECT_EQ(popAll(queue), "a1 b1 c1 a2 b2 a3 a4 ");
}

TEST(RoundRobinQueue, AKeyThatComesLateWaitsForOneItemAtMost)
{
    RoundRobinQueue<int, std::string> queue;
    for (int i = 0; i < 1000; ++i)
        queue.push(1, std::make_unique<std::string>("a" + std::to_string(i)));
    EXPECT_EQ(*queue.pop(), "a0");
    queue.push(2, std::make_unique<std::string>("b"));
    // Key 2 joins after a0, so it waits behind only a1, not behind the 999 items key 1 still
    // holds.
    EXPECT_EQ(*queue.pop(), "a1");
    EXPECT_EQ(*queue.pop(), "b");
    EXPECT_EQ(*queue.pop(), "a2");
}

TEST(RoundRobinQueue, PopWaitsForAnItemAndStopEndsTheWait)
{
    RoundRobinQueue<int, int> queue;
    std::atomic<int> popped{0};
    std::thread consumer([&] {
        while (auto item = queue.pop())
            popped += *item;
    });
    queue.push(5, std::make_unique<int>(2));
    queue.push(6, std::make_unique<int>(3));
    // Polls for up to 2 seconds (200 rounds of 10 ms) until both items, 2 + 3, have been taken.
    for (int i = 0; i < 200 && popped != 5; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(popped, 5);
    queue.stop();
    consumer.join();

    // Stopped, a pop returns at once; clear() drops what waits and opens it.
    queue.push(7, std::make_unique<int>(1));
    EXPECT_EQ(queue.pop(), nullptr);
    queue.clear();
    EXPECT_EQ(queue.size(), 0u);
    queue.push(7, std::make_unique<int>(4));
    EXPECT_EQ(*queue.pop(), 4);
}

} // namespace
