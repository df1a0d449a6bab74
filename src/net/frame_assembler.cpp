/*
 * Cuts a received byte stream into framed messages under a connection's budget. FrameAssembler
 * keeps the bytes in one buffer between begin_ and end_: room() hands out space to fill,
 * received() records how much was filled, and next() parses the prefix, waits until the whole
 * frame is held, then charges the budget before decoding. Any buffer capacity beyond kUsualSize is
 * charged as charged_ and released once the buffer shrinks back. FrameReader sits on top, keeping
 * in pending_ the bytes the assembler has no room for yet and passing them on as room opens.
 */
#include "net/frame_assembler.h"

#include <algorithm>
#include <cstring>

namespace {

// How much room a large frame's bytes are given at a time.
constexpr std::size_t kBodyChunk = 64 * 1024;

} // namespace

FrameAssembler::Result FrameAssembler::next()
{
    Result result;
    // A broken stream stays broken: every later call reports the same error without reading
    // further.
    if (broken_ != FrameError::None) {
        result.step = Step::Broken;
        result.error = broken_;
        return result;
    }
    // Too few bytes for a prefix: only wanted_ changes, so room() asks for the rest.
    if (held() < kFramePrefixSize) {
        wanted_ = kFramePrefixSize;
        return result;
    }
    const std::uint8_t* start = bytes_.data() + begin_;
    result.prefix = parseFramePrefix(std::span<const std::uint8_t, kFramePrefixSize>(start, kFramePrefixSize));
    result.error = checkFramePrefix(result.prefix);
    if (result.error != FrameError::None)
        return fail(std::move(result));
    // A body of 1000 bytes needs kFramePrefixSize + 1000 bytes held before decoding starts.
    const std::size_t frameSize = kFramePrefixSize + frameBodySize(result.prefix);
    if (held() < frameSize) {
        wanted_ = frameSize;
        return result;
    }
    // The message, and the decompression room it is made in, wait for the
    // budget before they are taken.
    const std::size_t cost = Message::heapCostOf(result.prefix.uncompressedLength);
    // Decompression room is charged only for a compressed frame: a compressed 1 MiB message asks
    // for its heap cost plus 1 MiB, and the 1 MiB is released right after decoding.
    const std::size_t decoding = result.prefix.compressedLength ? result.prefix.uncompressedLength : 0;
    // charged_ is passed as what this connection already holds, so the buffer room it grew for the
    // frame counts toward the grant; false means the budget was closed.
    if (!budget_.acquire(cost + decoding, charged_)) {
        result.step = Step::Stopped;
        return result;
    }
    result.message = decodeFrameBody(result.prefix, {start + kFramePrefixSize, frameSize - kFramePrefixSize}, scratch_,
                                     result.error);
    consume(frameSize);
    trimCodecBuffer(scratch_);
    budget_.release(decoding);
    wanted_ = kFramePrefixSize;
    if (!result.message) {
        // A frame that fails to decode gives back its message charge too; on success that charge
        // stays with the message.
        budget_.release(cost);
        return fail(std::move(result));
    }
    result.step = Step::Message;
    return result;
}

FrameAssembler::Result FrameAssembler::fail(Result result)
{
    broken_ = result.error;
    result.step = Step::Broken;
    return result;
}

std::span<std::uint8_t> FrameAssembler::room()
{
    const std::size_t missing = wanted_ > held() ? wanted_ - held() : 0;
    // Bytes are moved to the front only when the buffer has a consumed head and its tail is full
    // or too short for what is missing.
    if (begin_ > 0 && (bytes_.size() - end_ < missing || end_ == bytes_.size()))
        compact();
    // Room grows 64 KiB past what is held, up to the frame's size, and never below kUsualSize:
    // wanting 1 MiB while holding 10 KiB gives at most 74 KiB.
    const std::size_t size = std::max(kUsualSize, std::min(wanted_, held() + kBodyChunk));
    if (bytes_.capacity() < size) {
        // Doubling (up to the frame's size) keeps a large frame from being
        // copied over and over as it arrives.
        const std::size_t capacity = std::max(size, std::min(wanted_, 2 * bytes_.capacity()));
        // Only capacity beyond kUsualSize is charged, and only its increase over charged_; a
        // refused or closed budget returns an empty span, so nothing is read in.
        if (capacity > kUsualSize && !budget_.acquire(capacity - kUsualSize - charged_, charged_))
            return {};
        charged_ = std::max(charged_, capacity - std::min(capacity, kUsualSize));
        grow(capacity);
    }
    if (bytes_.size() < size)
        bytes_.resize(size);
    return {bytes_.data() + end_, bytes_.size() - end_};
}

void FrameAssembler::grow(std::size_t capacity)
{
    // The bytes held so far move over in one copy (reserve would move them
    // one by one with this allocator).
    Buffer larger;
    larger.reserve(capacity);
    larger.resize(bytes_.size());
    if (end_ > 0)
        std::memcpy(larger.data(), bytes_.data(), end_);
    bytes_.swap(larger);
}

void FrameAssembler::compact()
{
    std::memmove(bytes_.data(), bytes_.data() + begin_, held());
    end_ -= begin_;
    begin_ = 0;
}

void FrameAssembler::received(std::size_t count)
{
    // The count is clamped to the room handed out, so end_ never passes the buffer's size.
    end_ += std::min(count, bytes_.size() - end_);
}

void FrameAssembler::consume(std::size_t count)
{
    begin_ += count;
    // A fully consumed buffer restarts at offset 0, so later bytes need no compaction.
    if (begin_ == end_)
        begin_ = end_ = 0;
    // The room a large frame needed goes once what is left fits the usual
    // size again, also while more bytes keep coming.
    if (bytes_.size() > kUsualSize && held() <= kUsualSize) {
        compact();
        bytes_.resize(kUsualSize);
        bytes_.shrink_to_fit();
        // The whole extra charge goes back at once as the buffer returns to its usual size.
        budget_.release(charged_);
        charged_ = 0;
    }
}

bool FrameReader::pass(std::span<const std::uint8_t>& bytes)
{
    const std::span<std::uint8_t> room = assembler_.room();
    // Only as much as the room takes is copied; an empty room, as after a refused budget, copies
    // nothing and reports false.
    const std::size_t count = std::min(room.size(), bytes.size());
    std::copy_n(bytes.begin(), count, room.begin());
    assembler_.received(count);
    bytes = bytes.subspan(count);
    return count > 0;
}

void FrameReader::feed(std::span<const std::uint8_t> bytes)
{
    // New bytes go straight into the assembler only when no earlier bytes are waiting; otherwise
    // they queue behind them so the order is kept.
    if (pendingBegin_ == pending_.size()) {
        while (!bytes.empty() && pass(bytes)) {
        }
        pending_.clear();
        pendingBegin_ = 0;
    }
    pending_.insert(pending_.end(), bytes.begin(), bytes.end());
}

std::unique_ptr<Message> FrameReader::next()
{
    for (;;) {
        FrameAssembler::Result result = assembler_.next();
        if (result.step == FrameAssembler::Step::Message) {
            lastPrefix_ = result.prefix;
            return std::move(result.message);
        }
        // Broken or Stopped end the reading with the error kept in error_.
        if (result.step != FrameAssembler::Step::NeedBytes) {
            error_ = result.error;
            return nullptr;
        }
        std::span<const std::uint8_t> rest(pending_.data() + pendingBegin_, pending_.size() - pendingBegin_);
        // Nothing waiting, or no room for it, returns null until more bytes arrive or room opens.
        if (rest.empty() || !pass(rest))
            return nullptr;
        pendingBegin_ = pending_.size() - rest.size();
    }
}
