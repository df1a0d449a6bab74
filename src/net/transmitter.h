// The sending side of a connection. Messages from any thread go out through
// send(): when nothing else is being sent or waits, the caller frames the
// message and hands it to the socket itself, without waiting; otherwise,
// and for whatever the socket could not take at once, the connection's
// transmit thread sends it (transmitNext). Either way the messages go out
// one whole frame at a time, in the order they were given.
//
// Every message is charged to the connection's budget (what it takes of the
// heap) from send() until its frame has gone out, and the transmitter keeps
// the time the socket last took bytes, so that a client that leaves its
// replies unread can be told from one that reads them slowly.
#pragma once

#include "foundation/handoff_queue.h"
#include "net/connection_budget.h"
#include "net/frame_codec.h"
#include "net/message.h"
#include "net/transport.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>

class Transmitter {
public:
    // Without a transport every message only queues (a connection record
    // that no client is behind, as in tests). Without a budget nothing is
    // charged.
    explicit Transmitter(Transport* transport = nullptr, std::int32_t compressionLimit = 384,
                         std::shared_ptr<ConnectionBudget> budget = nullptr);

    // From any thread; a message for a closed transmitter is dropped.
    void send(std::unique_ptr<Message> message);
    // Queues for the transmit thread only; null is the stop marker. Safe
    // under the connection list's lock.
    void queue(std::unique_ptr<Message> message);

    enum class Step {
        Sent,        // a message went out (or was dropped as too big)
        Stopped,     // the stop marker was taken
        PeerClosed,  // a send returned 0
        Failed,      // a send failed; errno says why
    };
    // The transmit thread: waits for the next message and sends it whole.
    Step transmitNext();

    // Gives what is queued up to `timeout` to go out; whether it did.
    bool drain(std::chrono::milliseconds timeout) { return queue_.waitIdle(timeout); }

    // No more sending: waits for a send in progress on another thread and
    // drops what is queued. The transmit thread must have ended; the
    // transport may be closed afterwards.
    void close();

    // What waits for the transmit thread (tests).
    std::unique_ptr<Message> takeQueued();
    std::size_t queuedCount() { return queue_.size(); }

    // What the messages given and not yet sent whole take of the heap
    // (Message::heapCost), which is what the budget is charged.
    std::size_t queuedBytes() const { return queuedBytes_.load(std::memory_order_relaxed); }
    // How long messages have been waiting without the socket taking a byte
    // of them; zero while nothing waits.
    std::chrono::steady_clock::duration stalledFor() const;

private:
    // The message is charged from its send() until it went out or was
    // dropped.
    void hold(const Message& message);
    void letGo(const Message& message);
    // The socket took bytes.
    void progressed();
    // The message's frame, or an empty span when it is too big to send
    // (logged). Only the one who works on the queue's current item calls it.
    std::span<const std::uint8_t> frameOf(Message& message);

    Transport* const transport_;
    FrameEncoder encoder_;                 // used by whoever works on the current item
    std::span<const std::uint8_t> unsent_; // the rest of a frame begun by send()
    HandoffQueue<Message> queue_;
    const std::shared_ptr<ConnectionBudget> budget_;
    std::atomic<std::size_t> queuedBytes_{0};
    std::atomic<std::chrono::steady_clock::rep> lastProgress_{0};  // steady_clock ticks
};
