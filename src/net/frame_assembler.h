// FrameAssembler: the server's reassembly of a client's byte stream into
// messages, free of sockets and threads, so that the very code that takes
// untrusted lengths off the network is the code the fuzz target drives.
//
// The caller reads into room() whatever has arrived, up to its free room, so
// that one read often brings several messages, and reports the count with
// received(); next() then hands out the messages one by one. The inbox grows
// beyond its usual size only as a large frame's bytes actually arrive, so
// that a prefix alone cannot make the server set aside 50 MiB. What it takes
// beyond its usual size, and every message it hands out, is charged to the
// budget first: the caller waits there (the connection's receive thread is
// held back) before a byte more is read.
#pragma once

#include "net/frame_codec.h"
#include "net/message.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

// What the assembler's memory is charged to.
class FrameBudget {
public:
    // Waits until `bytes` more fit, then charges them; false (nothing
    // charged) when no more will be granted. `own` is what the caller
    // already holds for the same frame.
    virtual bool acquire(std::size_t bytes, std::size_t own) = 0;
    virtual void release(std::size_t bytes) = 0;

protected:
    ~FrameBudget() = default;
};

class FrameAssembler {
public:
    explicit FrameAssembler(FrameBudget& budget) : budget_(budget) {}
    // Gives back what the inbox holds; messages handed out stay charged.
    ~FrameAssembler() { budget_.release(charged_); }
    FrameAssembler(const FrameAssembler&) = delete;
    FrameAssembler& operator=(const FrameAssembler&) = delete;

    enum class Step {
        NeedBytes,  // read into room() and report with received()
        Message,    // a message; Message::heapCost of it is charged to the budget
        Broken,     // the stream broke the protocol; nothing more comes
        Stopped,    // the budget granted no more
    };
    struct Result {
        Step step = Step::NeedBytes;
        std::unique_ptr<Message> message;       // Step::Message
        FrameError error = FrameError::None;    // Step::Broken
        FramePrefix prefix;                     // Step::Broken: the frame's prefix
    };
    Result next();

    // The free room the next read goes into, made ready for the frame under
    // way; empty when the budget granted no more. After next() said
    // NeedBytes.
    std::span<std::uint8_t> room();
    void received(std::size_t count);

    // Whether the frame under way has its prefix: the stream ended inside a
    // message's bytes rather than between messages.
    bool hasPrefix() const { return held() >= kFramePrefixSize; }
    // What the inbox holds of the budget (the room beyond its usual size).
    std::size_t charged() const { return charged_; }

private:
    std::size_t held() const { return end_ - begin_; }
    void consume(std::size_t count);
    // Moves what is held to the front of the inbox.
    void compact();
    // Gives the inbox room for `capacity` bytes, keeping what it holds.
    void grow(std::size_t capacity);
    // Marks the stream broken for good.
    Result fail(Result result);

    static constexpr std::size_t kUsualSize = 128 * 1024;
    FrameBudget& budget_;
    std::size_t charged_ = 0;                    // the room taken beyond the usual size
    std::size_t wanted_ = kFramePrefixSize;      // the bytes the frame under way needs in all
    using Buffer = std::vector<std::uint8_t, DefaultInitAllocator<std::uint8_t>>;
    Buffer bytes_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    std::vector<std::uint8_t> scratch_;          // the decompression buffer
    FrameError broken_ = FrameError::None;       // why the stream broke, once it did
};

// The same reassembly without a budget, for a byte stream that arrives in
// any pieces (the test client, the benchmarks' peers).
class FrameReader {
public:
    FrameReader() : assembler_(unlimited_) {}
    void feed(std::span<const std::uint8_t> bytes);
    // The next complete message, or null when more bytes are needed or the
    // stream is broken (error() then says why; nothing more is returned).
    std::unique_ptr<Message> next();
    FrameError error() const { return error_; }
    // The prefix of the message next() returned last.
    FramePrefix lastPrefix() const { return lastPrefix_; }

private:
    class Unlimited final : public FrameBudget {
    public:
        bool acquire(std::size_t, std::size_t) override { return true; }
        void release(std::size_t) override {}
    };
    // Copies what the assembler has room for; true when it took a byte.
    bool pass(std::span<const std::uint8_t>& bytes);

    Unlimited unlimited_;
    FrameAssembler assembler_;
    std::vector<std::uint8_t> pending_;  // fed beyond the assembler's room
    std::size_t pendingBegin_ = 0;
    FrameError error_ = FrameError::None;
    FramePrefix lastPrefix_;
};
