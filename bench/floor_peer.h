// The floors that the speed rows hold the server to: peers that make, on
// this machine and in this run, the same thread hand-offs and the same
// copies of the data as the server's path for a request, and nothing else.
// They run in a process of their own (floor_process.h).
//
// The server's path, read off its code (plain TCP, a 64 B echo or a bulk
// transfer to the loopback device):
// - MSG_ECHO crosses no thread. The connection's receive thread reads what
//   has arrived into its inbox, copies the frame into a message, dispatches
//   it itself while the dispatch thread is idle, and hands the reply's frame
//   to the socket itself while the transmit thread is idle.
// - A bulk transfer crosses two threads. The receive thread decodes it,
//   makes its reply, copies OUT data into the device request and queues the
//   request for the device's op thread (a queue under a mutex, the op
//   thread asleep on its condition variable: hand-off 1). The op thread
//   hands the transfer to the bus, which copies OUT data into its transfer
//   record and the loopback board into its FIFO, or the FIFO into the
//   reply's IN room; the finished transfer's answer is posted to the
//   device's event source, whose reap thread sleeps on a condition variable
//   (hand-off 2). The reap thread completes the reply and hands its frame
//   to the socket itself while the completion and transmit threads are idle.
//   User-space copies of the data: OUT inbox to message, message to
//   request, request to transfer record, record to FIFO; IN FIFO to reply.
//
// The floor peer below does that much: a reader thread that reads into a
// frame assembler's room, answers an echo itself and hands a bulk request,
// with its data copied out of the message, to a device thread through a queue
// under a mutex and condition variable; the device thread copies OUT data
// twice (into a transfer, then into a FIFO) or the FIFO into the reply, and
// hands the reply to a sender thread the same way; the sender frames it with
// the server's encoder and sends it, one reply at a time whichever thread
// sends it. Over TLS the stream under it is a session of the server's TLS
// library (tls_floor.h), so the floor also deciphers and enciphers the same
// records. What the floor leaves out is the server's own bookkeeping: its
// budget, its connection list and device list look-ups, its logs, its
// statuses, the ownership and in-flight records of a transfer. Those are what
// a server that falls back (a thread hop more, a copy more, a busy wait) adds
// to, and what the rows' targets bound.
#pragma once

#include "loopback_listener.h"
#include "net/frame_assembler.h"
#include "net/frame_codec.h"
#include "net/layout_hello.h"
#include "net/layout_transfers.h"
#include "net/message.h"
#include "support/protocol_client.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <sys/socket.h>
#include <thread>
#include <vector>

// The byte stream under a floor peer: plain TCP or a TLS session.
class FloorStream {
public:
    virtual ~FloorStream() = default;
    // Waits for at least one byte: the count read, 0 when the stream ended,
    // negative on an error.
    virtual long receiveSome(std::uint8_t* buffer, std::size_t size) = 0;
    // Sends every byte; false when the stream broke. Runs beside a receive.
    virtual bool sendAll(std::span<const std::uint8_t> bytes) = 0;
};

class SocketFloorStream final : public FloorStream {
public:
    explicit SocketFloorStream(int fd) : fd_(fd) {}
    long receiveSome(std::uint8_t* buffer, std::size_t size) override { return recv(fd_, buffer, size, 0); }
    bool sendAll(std::span<const std::uint8_t> bytes) override { return ::sendAll(fd_, bytes); }

private:
    const int fd_;
};

// A hand-off from one thread to another as the server makes them: a queue
// under a mutex, whose one consumer sleeps on a condition variable until an
// item comes. A null item is the stop marker. The floor's own rather than
// the server's queue, so that a change to the server's queues shows
// against it.
template <typename T>
class HandOff {
public:
    void put(std::unique_ptr<T> item)
    {
        {
            std::lock_guard lock(mutex_);
            items_.push_back(std::move(item));
        }
        ready_.notify_one();
    }
    std::unique_ptr<T> take()
    {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return !items_.empty(); });
        std::unique_ptr<T> item = std::move(items_.front());
        items_.pop_front();
        return item;
    }

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::unique_ptr<T>> items_;  // guarded by mutex_
};

namespace floor_detail {

// The inbox takes whatever the stream brings, with no budget to wait for.
class NoBudget final : public FrameBudget {
public:
    bool acquire(std::size_t, std::size_t) override { return true; }
    void release(std::size_t) override {}
};

// A bulk request on its way to the device thread: its reply, made by the
// reader, and a copy of its OUT data.
struct BulkWork {
    std::unique_ptr<Message> reply;
    bool in = false;
    std::uint32_t length = 0;
    std::vector<std::uint8_t> outData;
};

// The loopback board's bytes: appended at the back, taken from the front.
class Fifo {
public:
    void append(std::span<const std::uint8_t> data) { bytes_.insert(bytes_.end(), data.begin(), data.end()); }
    std::size_t takeInto(std::span<std::uint8_t> to)
    {
        const std::size_t count = std::min(to.size(), bytes_.size() - head_);
        std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(head_), count, to.begin());
        head_ += count;
        if (head_ == bytes_.size()) {
            bytes_.clear();
            head_ = 0;
        }
        return count;
    }

private:
    std::vector<std::uint8_t> bytes_;
    std::size_t head_ = 0;
};

} // namespace floor_detail

// Serves one connection as described above until the stream ends;
// compressionLimit as the server's CompressionLimit.
inline void serveFloor(FloorStream& stream, std::int32_t compressionLimit)
{
    using namespace floor_detail;
    HandOff<BulkWork> toDevice;
    HandOff<Message> toSender;
    // One reply at a time goes to the stream, whichever thread sends it, as
    // the server's transmitter sees to.
    std::mutex sending;
    const auto send = [&](FrameEncoder& encoder, Message& reply) {
        std::lock_guard lock(sending);
        const bool sent = stream.sendAll(encoder.encode(reply));
        encoder.trim();
        return sent;
    };

    std::thread sender([&] {
        FrameEncoder encoder(compressionLimit);
        bool open = true;
        while (std::unique_ptr<Message> reply = toSender.take()) {
            if (open)
                open = send(encoder, *reply);
        }
    });
    std::thread device([&] {
        Fifo fifo;
        while (std::unique_ptr<BulkWork> work = toDevice.take()) {
            std::uint32_t actual = work->length;
            if (work->in) {
                actual = static_cast<std::uint32_t>(
                    fifo.takeInto({layout::BulkTransferReply::inData(*work->reply), work->length}));
            } else {
                const std::vector<std::uint8_t> transfer(work->outData);
                fifo.append(transfer);
            }
            layout::BulkTransferReply::complete(*work->reply, 0, actual, false);
            toSender.put(std::move(work->reply));
        }
        toSender.put(nullptr);
    });
    // However the reading ends, the two threads end with it.
    struct Ending {
        HandOff<BulkWork>& toDevice;
        std::thread& device;
        std::thread& sender;
        ~Ending()
        {
            toDevice.put(nullptr);
            device.join();
            sender.join();
        }
    } ending{toDevice, device, sender};

    NoBudget budget;
    FrameAssembler inbox(budget);
    FrameEncoder encoder(compressionLimit);
    for (bool open = true; open;) {
        FrameAssembler::Result result = inbox.next();
        if (result.step == FrameAssembler::Step::NeedBytes) {
            const std::span<std::uint8_t> room = inbox.room();
            const long n = stream.receiveSome(room.data(), room.size());
            if (n > 0)
                inbox.received(static_cast<std::size_t>(n));
            open = n > 0;
            continue;
        }
        if (result.step != FrameAssembler::Step::Message)
            break;
        const Message& request = *result.message;
        if (request.type() == MSG_ECHO) {
            auto reply = layout::echoReply(request);
            open = send(encoder, *reply);
            continue;
        }
        const auto bulk = layout::BulkTransferRequest::decode(request.payload());
        if (request.type() != MSG_BULK_TRANSFER || !bulk)
            break;
        auto work = std::make_unique<BulkWork>();
        work->reply = layout::BulkTransferReply::create(request, *bulk, false);
        work->in = bulk->in();
        work->length = bulk->length;
        if (!work->in)
            work->outData.assign(bulk->outData.begin(), bulk->outData.end());
        toDevice.put(std::move(work));
    }
}

// What one hand-off through a condition variable costs on this machine: a
// token passed round a ring of three threads, each asleep until its turn;
// microseconds per hand-off, the median of five runs.
inline double handOffMicros()
{
    constexpr int kThreads = 3;
    constexpr int kHandOffs = 6000;
    std::vector<double> runs;
    for (int run = 0; run < 5; ++run) {
        std::mutex mutex;
        std::condition_variable turn[kThreads];
        int holder = -1;  // guarded by mutex; nobody until all have started
        int passed = 0;   // guarded by mutex
        std::vector<std::thread> ring;
        for (int i = 0; i < kThreads; ++i) {
            ring.emplace_back([&, i] {
                std::unique_lock lock(mutex);
                for (;;) {
                    turn[i].wait(lock, [&] { return holder == i || passed >= kHandOffs; });
                    if (passed >= kHandOffs)
                        break;
                    ++passed;
                    holder = (i + 1) % kThreads;
                    turn[holder].notify_one();
                }
                for (auto& other : turn)
                    other.notify_one();
            });
        }
        // The threads start meanwhile, outside the time taken.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const auto start = std::chrono::steady_clock::now();
        {
            std::lock_guard lock(mutex);
            holder = 0;
        }
        turn[0].notify_one();
        for (auto& thread : ring)
            thread.join();
        runs.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() /
                       kHandOffs);
    }
    std::ranges::sort(runs);
    return runs[runs.size() / 2];
}
