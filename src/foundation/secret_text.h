// Secrets (device passwords) are overwritten before their memory goes back
// to the allocator, so a later heap dump or a reused block never shows them.
#pragma once

#include <string>
#include <string.h>

// Overwrites the text's whole buffer (its capacity, not only its length)
// and leaves it empty.
inline void wipeText(std::string& text)
{
    if (text.capacity() > 0)
        explicit_bzero(text.data(), text.capacity());
    text.clear();
}

// A text that wipes itself when it goes.
class WipedText {
public:
    WipedText() = default;
    explicit WipedText(std::string text) : text_(std::move(text)) {}
    WipedText(const WipedText&) = delete;
    WipedText& operator=(const WipedText&) = delete;
    ~WipedText() { wipeText(text_); }

    const std::string& text() const { return text_; }

private:
    std::string text_;
};
