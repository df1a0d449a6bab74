// The sending side of a connection. Messages from any thread go out through
// send(): when nothing else is being sent or waits, the caller frames the
// message and hands it to the socket itself, without waiting; otherwise,
// and for whatever the socket could not take at once, the connection's
// transmit thread sends it (transmitNext). Either way the messages go out
// one whole frame at a time, in the order they were given.
#pragma once

#include "foundation/handoff_queue.h"
#include "net/frame_codec.h"
#include "net/message.h"
#include "net/transport.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>

class Transmitter {
public:
    // Without a transport every message only queues (a connection record
    // that no client is behind, as in tests).
    explicit Transmitter(Transport* transport = nullptr, std::int32_t compressionLimit = 384);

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
    std::unique_ptr<Message> takeQueued() { return queue_.tryTake(); }
    std::size_t queuedCount() { return queue_.size(); }

private:
    // The message's frame, or an empty span when it is too big to send
    // (logged). Only the one who works on the queue's current item calls it.
    std::span<const std::uint8_t> frameOf(Message& message);

    Transport* const transport_;
    FrameEncoder encoder_;                 // used by whoever works on the current item
    std::span<const std::uint8_t> unsent_; // the rest of a frame begun by send()
    HandoffQueue<Message> queue_;
};
