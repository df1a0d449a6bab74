// libFuzzer target: arbitrary bytes as a client's stream, through the
// server's own reassembly (FrameAssembler, as a connection's receive thread
// drives it, in reads of varying size) and the message handlers, as its
// dispatch thread would take them. The budget is small enough that a
// compressed frame can be refused, and it must be back at zero once every
// message and the assembler are gone.
#include "net/dispatch.h"
#include "net/frame_assembler.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

class FuzzBudget final : public FrameBudget {
public:
    // One thread: nothing would ever free room, so a wait would be for ever.
    bool acquire(std::size_t bytes, std::size_t own) override
    {
        if (held_ + bytes > kLimit && held_ > own)
            return false;
        held_ += bytes;
        return true;
    }
    void release(std::size_t bytes) override
    {
        if (bytes > held_)
            std::abort();  // gives back more than was charged
        held_ -= bytes;
    }
    std::size_t held() const { return held_; }

private:
    static constexpr std::size_t kLimit = 512 * 1024;
    std::size_t held_ = 0;
};

// Read sizes that split frames anywhere, from the input's own bytes.
std::size_t readSize(const std::uint8_t* data, std::size_t size, std::size_t read)
{
    const std::uint8_t pick = size ? data[(read * 7919) % size] : 0;
    return pick < 64 ? 1 + pick % 9 : pick < 128 ? 1 + pick : ~std::size_t{0};
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const bool ready = [] {
        fillMessageHandlers();
        return true;
    }();
    (void)ready;

    FuzzBudget budget;
    {
        FrameAssembler assembler(budget);
        std::size_t offset = 0;
        for (std::size_t read = 0;; ++read) {
            FrameAssembler::Result result = assembler.next();
            if (result.step == FrameAssembler::Step::Message) {
                dispatchMessage(1, *result.message);  // no connection 1: replies are dropped
                budget.release(result.message->heapCost());
                continue;
            }
            if (result.step != FrameAssembler::Step::NeedBytes || offset == size)
                break;
            const std::span<std::uint8_t> room = assembler.room();
            if (room.empty())
                break;
            const std::size_t count = std::min({room.size(), size - offset, readSize(data, size, read)});
            std::memcpy(room.data(), data + offset, count);
            assembler.received(count);
            offset += count;
        }
    }
    if (budget.held() != 0)
        std::abort();  // a charge that was never given back
    return 0;
}
