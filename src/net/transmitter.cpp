/*
 * Frames messages and hands them to the transport in order, with a HandoffQueue deciding who works
 * on the current item. send lets the calling thread try a non-blocking sendNow; whatever the
 * socket does not take stays in unsent_ for transmitNext on the transmit thread. hold and letGo
 * keep queuedBytes_ and the budget charged from a message's arrival until its frame has gone out
 * or it is dropped. progressed stamps lastProgress_ whenever the socket takes bytes, which lets
 * stalledFor measure how long a non-empty queue has gone without progress.
 */
#include "net/transmitter.h"

#include "foundation/log.h"
#include "net/server_settings.h"

#include <algorithm>
#include <cerrno>

namespace {

// A large frame goes to the socket this much at a time, so that a client
// that reads slowly is seen to read.
constexpr std::size_t kSendChunk = 256 * 1024;

// Raw steady_clock ticks, so the time fits in an atomic integer.
std::chrono::steady_clock::rep now()
{
    return std::chrono::steady_clock::now().time_since_epoch().count();
}

} // namespace

Transmitter::Transmitter(Transport* transport, std::int32_t compressionLimit, std::shared_ptr<ConnectionBudget> budget)
    : transport_(transport), encoder_(compressionLimit), budget_(std::move(budget))
{
}

void Transmitter::hold(const Message& message)
{
    const std::size_t size = message.heapCost();
    // A queue that was empty starts the time of its wait now.
    if (queuedBytes_.fetch_add(size) == 0)
        lastProgress_ = now();
    if (budget_)
        budget_->charge(size);
}

void Transmitter::letGo(const Message& message)
{
    const std::size_t size = message.heapCost();
    queuedBytes_.fetch_sub(size);
    if (budget_)
        budget_->release(size);
}

void Transmitter::progressed()
{
    lastProgress_ = now();
}

std::chrono::steady_clock::duration Transmitter::stalledFor() const
{
    // With nothing waiting there is no stall, whatever lastProgress_ says.
    if (queuedBytes() == 0)
        return {};
    // Clamped at zero because another thread may stamp lastProgress_ after now() was read.
    return std::max(std::chrono::steady_clock::duration(now() - lastProgress_.load()),
                    std::chrono::steady_clock::duration::zero());
}

std::span<const std::uint8_t> Transmitter::frameOf(Message& message)
{
    // Computed in 64 bits, so adding the header to a large payload size cannot wrap below
    // kMaxMessageSize.
    const std::uint64_t length = kMessageHeaderSize + static_cast<std::uint64_t>(message.payloadSize());
    if (length > kMaxMessageSize) {
        // Dropping the one message keeps the connection answering.
        logMessage(LOG_ERR, "Error processing message (type %u). It is too big (%llu bytes) to transmit",
                   message.type(), static_cast<unsigned long long>(length));
        // An empty span tells both callers to count the message as done and release its charge.
        return {};
    }
    if (networkSettings().traceMsgs)
        logMessage(LOG_DEBUG, "tx:t=%d,a=%u,s=%u", message.type(), message.deviceAddress(), message.payloadLength());
    return encoder_.encode(message);
}

void Transmitter::send(std::unique_ptr<Message> message)
{
    // Without a transport there is nothing to send on, so the message only waits in the queue.
    if (!transport_) {
        queue(std::move(message));
        return;
    }
    hold(*message);
    // What the socket does not take at once, the transmit thread sends.
    const std::unique_ptr<Message> dropped = queue_.submit(std::move(message), [this](Message& m) {
        const std::span<const std::uint8_t> frame = frameOf(m);
        const long sent = frame.empty() ? 0 : transport_->sendNow(frame.data(), frame.size());
        // A frame sent whole, or one dropped as too big, is finished here. A negative result falls
        // through with unsent_ holding the whole frame, so the transmit thread's send meets the
        // error itself.
        if (frame.empty() || (sent >= 0 && static_cast<std::size_t>(sent) == frame.size())) {
            encoder_.trim();
            letGo(m);
            return true;
        }
        if (sent > 0)
            progressed();
        // unsent_ points into the encoder's buffer, so the encoder must not encode again until
        // transmitNext has sent this rest.
        unsent_ = frame.subspan(sent > 0 ? static_cast<std::size_t>(sent) : 0);
        return false;
    });
    // A message refused by a closed transmitter comes back here, and its charge is released.
    if (dropped)
        letGo(*dropped);
}

void Transmitter::queue(std::unique_ptr<Message> message)
{
    // The null stop marker carries no charge.
    if (message)
        hold(*message);
    if (const std::unique_ptr<Message> dropped = queue_.push(std::move(message)))
        letGo(*dropped);
}

Transmitter::Step Transmitter::transmitNext()
{
    bool resumed = false;
    // resumed means send() began this message: its remaining bytes are in unsent_, and encoding
    // again would repeat the bytes already sent.
    std::unique_ptr<Message> message = queue_.take(&resumed);
    if (!message)
        return Step::Stopped;
    std::span<const std::uint8_t> frame = resumed ? unsent_ : frameOf(*message);
    unsent_ = {};
    // A hint only. Every chunk except the last also says more, since the same frame continues.
    const bool more = !queue_.empty();
    // Starts at 1 so that an empty frame (dropped as too big) counts as Sent.
    long result = 1;
    while (!frame.empty()) {
        // Example: a 600 KiB frame goes out as 256, 256 and 88 KiB sends, or in more pieces if
        // send takes less; every accepted piece stamps progress.
        const std::size_t chunk = std::min(frame.size(), kSendChunk);
        result = transport_->send(frame.data(), chunk, more || chunk < frame.size());
        if (result < 1)
            break;
        progressed();
        frame = frame.subspan(static_cast<std::size_t>(result));
    }
    // errno is saved because trim, letGo and done may change it, and Failed relies on errno to say
    // why.
    const int error = errno;
    encoder_.trim();
    // The message is released even after a failed send, since it is not retried.
    letGo(*message);
    queue_.done();
    errno = error;
    if (result == 0)
        return Step::PeerClosed;
    return result < 0 ? Step::Failed : Step::Sent;
}

std::unique_ptr<Message> Transmitter::takeQueued()
{
    // A message taken here will never be sent, so its charge is released at once.
    std::unique_ptr<Message> message = queue_.tryTake();
    if (message)
        letGo(*message);
    return message;
}

void Transmitter::close()
{
    // close returns every message still queued. Null entries are stop markers with no charge.
    for (const std::unique_ptr<Message>& dropped : queue_.close()) {
        if (dropped)
            letGo(*dropped);
    }
}
