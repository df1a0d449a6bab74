#include "net/transmitter.h"

#include "foundation/byte_order.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

namespace {

// Records what is sent. sendNow takes what takeNow() allows, send takes
// everything; both check that they never run at the same time.
class RecordingTransport : public Transport {
public:
    int setNoDelay() override { return 0; }
    int shutdown() override { return 0; }
    Readiness prepare(Clock::time_point) override { return Readiness::Ready; }
    long receiveSome(void*, std::size_t) override { return 0; }
    long send(const void* buffer, std::size_t length, bool) override { return record(buffer, length); }
    long sendNow(const void* buffer, std::size_t length) override
    {
        ++sendNowCalls;
        return record(buffer, std::min(length, takeNow(length)));
    }
    void close() override {}
    std::string describe() override { return "(test)"; }

    std::vector<std::uint8_t> bytes() const { return bytes_; }

    std::function<std::size_t(std::size_t)> takeNow = [](std::size_t length) { return length; };
    std::atomic<int> sendNowCalls{0};
    std::atomic<int> overlaps{0};

private:
    long record(const void* buffer, std::size_t length)
    {
        if (busy_.exchange(true))
            ++overlaps;
        const auto* p = static_cast<const std::uint8_t*>(buffer);
        bytes_.insert(bytes_.end(), p, p + length);
        busy_ = false;
        return static_cast<long>(length);
    }
    std::atomic<bool> busy_{false};
    std::vector<std::uint8_t> bytes_;  // written by one sender at a time
};

std::unique_ptr<Message> numbered(std::uint32_t sender, std::uint32_t sequence, std::size_t size)
{
    auto message = Message::create(MSG_ECHO, static_cast<std::uint32_t>(std::max<std::size_t>(size, 8)));
    storeLE<std::uint32_t>(message->payload().data(), sender);
    storeLE<std::uint32_t>(message->payload().data() + 4, sequence);
    return message;
}

std::vector<std::unique_ptr<Message>> decode(const std::vector<std::uint8_t>& bytes)
{
    FrameReader reader;
    reader.feed(bytes);
    std::vector<std::unique_ptr<Message>> messages;
    while (auto message = reader.next())
        messages.push_back(std::move(message));
    EXPECT_EQ(reader.error(), FrameError::None);
    return messages;
}

TEST(Transmitter, TheRestOfAFrameTheSocketTookInPartGoesOutBeforeTheNextMessage)
{
    RecordingTransport transport;
    transport.takeNow = [](std::size_t) { return std::size_t{10}; };
    Transmitter transmitter(&transport, -1);
    transmitter.send(numbered(0, 0, 100));
    transmitter.send(numbered(0, 1, 100));  // waits behind the unfinished frame
    EXPECT_EQ(transport.sendNowCalls, 1);
    EXPECT_EQ(transmitter.transmitNext(), Transmitter::Step::Sent);
    EXPECT_EQ(transmitter.transmitNext(), Transmitter::Step::Sent);
    const auto messages = decode(transport.bytes());
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(loadLE<std::uint32_t>(messages[0]->payload().data() + 4), 0u);
    EXPECT_EQ(loadLE<std::uint32_t>(messages[1]->payload().data() + 4), 1u);

    // Idle again: the next message goes straight out.
    transport.takeNow = [](std::size_t length) { return length; };
    transmitter.send(numbered(0, 2, 100));
    EXPECT_EQ(transport.sendNowCalls, 2);
    EXPECT_EQ(decode(transport.bytes()).size(), 3u);

    transmitter.queue(nullptr);
    EXPECT_EQ(transmitter.transmitNext(), Transmitter::Step::Stopped);
    transmitter.close();
    transmitter.send(numbered(0, 3, 100));  // dropped
    EXPECT_EQ(decode(transport.bytes()).size(), 3u);
}

// Many senders, a socket that takes a random part of each frame at once,
// and the transmit thread: every frame arrives whole, in each sender's order.
TEST(Transmitter, ConcurrentSendersNeverInterleaveFrames)
{
    constexpr std::uint32_t kSenders = 4;
    constexpr std::uint32_t kEach = 1500;
    RecordingTransport transport;
    transport.takeNow = [](std::size_t length) {
        thread_local std::mt19937 random(std::hash<std::thread::id>()(std::this_thread::get_id()));
        return random() % 3 == 0 ? random() % (length + 1) : length;
    };
    Transmitter transmitter(&transport, 384);
    std::thread txThread([&] {
        while (transmitter.transmitNext() == Transmitter::Step::Sent) {
        }
    });
    std::vector<std::thread> senders;
    for (std::uint32_t s = 0; s < kSenders; ++s) {
        senders.emplace_back([&, s] {
            std::mt19937 sizes(s);
            for (std::uint32_t i = 0; i < kEach; ++i)
                transmitter.send(numbered(s, i, sizes() % 2000));
        });
    }
    for (auto& sender : senders)
        sender.join();
    transmitter.queue(nullptr);
    txThread.join();
    transmitter.close();

    EXPECT_EQ(transport.overlaps, 0);
    const auto messages = decode(transport.bytes());
    ASSERT_EQ(messages.size(), kSenders * kEach);
    std::vector<std::uint32_t> next(kSenders, 0);
    for (const auto& message : messages) {
        const auto sender = loadLE<std::uint32_t>(message->payload().data());
        ASSERT_LT(sender, kSenders);
        EXPECT_EQ(loadLE<std::uint32_t>(message->payload().data() + 4), next[sender]++);
    }
}

} // namespace
