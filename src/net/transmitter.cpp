#include "net/transmitter.h"

#include "foundation/log.h"
#include "net/server_settings.h"

#include <cerrno>

Transmitter::Transmitter(Transport* transport, std::int32_t compressionLimit)
    : transport_(transport), encoder_(compressionLimit)
{
}

std::span<const std::uint8_t> Transmitter::frameOf(Message& message)
{
    const std::uint64_t length = kMessageHeaderSize + static_cast<std::uint64_t>(message.payloadSize());
    if (length > kMaxMessageSize) {
        // Dropping the one message keeps the connection answering.
        logMessage(LOG_ERR, "Error processing message (type %u). It is too big (%llu bytes) to transmit",
                   message.type(), static_cast<unsigned long long>(length));
        return {};
    }
    if (networkSettings().traceMsgs)
        logMessage(LOG_DEBUG, "tx:t=%d,a=%u,s=%u", message.type(), message.deviceAddress(), message.payloadLength());
    return encoder_.encode(message);
}

void Transmitter::send(std::unique_ptr<Message> message)
{
    if (!transport_) {
        queue(std::move(message));
        return;
    }
    // What the socket does not take at once, the transmit thread sends.
    queue_.submit(std::move(message), [this](Message& m) {
        const std::span<const std::uint8_t> frame = frameOf(m);
        if (frame.empty())
            return true;
        const long sent = transport_->sendNow(frame.data(), frame.size());
        if (sent >= 0 && static_cast<std::size_t>(sent) == frame.size())
            return true;
        unsent_ = frame.subspan(sent > 0 ? static_cast<std::size_t>(sent) : 0);
        return false;
    });
}

void Transmitter::queue(std::unique_ptr<Message> message)
{
    queue_.push(std::move(message));
}

Transmitter::Step Transmitter::transmitNext()
{
    bool resumed = false;
    std::unique_ptr<Message> message = queue_.take(&resumed);
    if (!message)
        return Step::Stopped;
    std::span<const std::uint8_t> frame = resumed ? unsent_ : frameOf(*message);
    unsent_ = {};
    const bool more = !queue_.empty();
    long result = 1;
    while (!frame.empty()) {
        result = transport_->send(frame.data(), frame.size(), more);
        if (result < 1)
            break;
        frame = frame.subspan(static_cast<std::size_t>(result));
    }
    const int error = errno;
    queue_.done();
    errno = error;
    if (result == 0)
        return Step::PeerClosed;
    return result < 0 ? Step::Failed : Step::Sent;
}

void Transmitter::close()
{
    queue_.close();
}
