// The bytes a loopback device holds: appended at the back, taken from the
// front, moved in blocks.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace usbsim {

class ByteFifo {
public:
    std::size_t size() const { return bytes_.size() - head_; }
    bool empty() const { return size() == 0; }
    void clear()
    {
        bytes_.clear();
        head_ = 0;
    }
    void append(std::span<const std::uint8_t> data) { bytes_.insert(bytes_.end(), data.begin(), data.end()); }
    // Takes up to count bytes from the front.
    std::vector<std::uint8_t> take(std::size_t count)
    {
        count = std::min(count, size());
        const auto from = bytes_.begin() + static_cast<std::ptrdiff_t>(head_);
        std::vector<std::uint8_t> taken(from, from + static_cast<std::ptrdiff_t>(count));
        drop(count);
        return taken;
    }
    // Takes up to to.size() bytes from the front into `to`; how many.
    std::size_t takeInto(std::span<std::uint8_t> to)
    {
        const std::size_t count = std::min(to.size(), size());
        std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(head_), count, to.begin());
        drop(count);
        return count;
    }

private:
    void drop(std::size_t count)
    {
        head_ += count;
        if (head_ == bytes_.size()) {
            clear();
        } else if (head_ >= bytes_.size() / 2) {
            bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(head_));
            head_ = 0;
        }
    }

    std::vector<std::uint8_t> bytes_;
    std::size_t head_ = 0;  // bytes before it were taken
};

} // namespace usbsim
