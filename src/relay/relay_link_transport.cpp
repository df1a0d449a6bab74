#include "relay/relay_link_transport.h"

#include "net/frame_codec.h"
#include "net/tls_transport.h"

#include <cerrno>

long RelayLinkTransport::receiveSome(void* buffer, std::size_t length)
{
    return link_ ? link_->receive(buffer, length) : 0;
}

namespace {

// A send that found no room: nothing was sent (wait), or, for a send that
// may wait, the link is ending.
long noRoom(long result, long insteadOfTimeOut)
{
    if (result != RelayLink::kTimedOut)
        return result;
    errno = ECONNABORTED;
    return insteadOfTimeOut;
}

// The size of the frame whose first bytes these are (its prefix).
std::size_t frameSizeOf(const std::uint8_t* bytes)
{
    const FramePrefix prefix = parseFramePrefix(std::span<const std::uint8_t, kFramePrefixSize>(bytes, kFramePrefixSize));
    return kFramePrefixSize + frameBodySize(prefix);
}

} // namespace

long RelayLinkTransport::send(const void* buffer, std::size_t length, bool)
{
    if (!link_)
        return 0;
    // The transmitter hands a large frame over in pieces; the peer reads
    // every frame as one packet, so the pieces are gathered until the frame
    // is whole. (A piece never holds the end of one frame and the start of
    // the next.) Sending waits only for room, which comes as the peer
    // acknowledges, or for the link's end.
    const auto* bytes = static_cast<const std::uint8_t*>(buffer);
    if (gathered_.empty() && length >= kFramePrefixSize && frameSizeOf(bytes) == length)
        return noRoom(link_->send(buffer, length), -1);
    // A copy of up to a whole frame (50 MiB) beside the message it is
    // made of: room for the frame at once, charged to the client.
    if (gathered_.empty()) {
        if (length >= kFramePrefixSize)
            gathered_.reserve(frameSizeOf(bytes));
        gatheredCharge_ = BudgetCharge(budget_, 0);
    }
    gathered_.insert(gathered_.end(), bytes, bytes + length);
    gatheredCharge_.resize(gathered_.capacity());
    if (gathered_.size() < kFramePrefixSize || gathered_.size() < frameSizeOf(gathered_.data()))
        return static_cast<long>(length);
    const long sent = noRoom(link_->send(gathered_.data(), gathered_.size()), -1);
    std::vector<std::uint8_t>().swap(gathered_);
    gatheredCharge_ = BudgetCharge();
    return sent < 0 ? sent : static_cast<long>(length);
}

long RelayLinkTransport::sendNow(const void* buffer, std::size_t length)
{
    // Sent whole or not at all: every frame is one packet. A frame being
    // gathered goes first.
    if (!link_ || !gathered_.empty())
        return 0;
    return noRoom(link_->send(buffer, length, Clock::now()), 0);
}

void RelayLinkTransport::chargeTo(std::shared_ptr<ConnectionBudget> budget)
{
    budget_ = budget;
    if (link_)
        link_->chargeTo(std::move(budget));
}

int RelayLinkTransport::shutdown()
{
    if (link_)
        link_->shutdown();
    return 0;
}

void RelayLinkTransport::close()
{
    link_.reset();
    std::vector<std::uint8_t>().swap(gathered_);
    gatheredCharge_ = BudgetCharge();
}

long RelayLinkByteStream::sendSome(const unsigned char* bytes, std::size_t length)
{
    const long n = link_.send(bytes, length, Clock::now());
    return n == RelayLink::kTimedOut ? kWouldBlock : n;
}

long RelayLinkByteStream::receiveSome(unsigned char* bytes, std::size_t length)
{
    if (!link_.readable())
        return kWouldBlock;
    const long n = link_.receive(bytes, length, Clock::now());
    return n == RelayLink::kTimedOut ? kWouldBlock : n;
}

void RelayLinkByteStream::waitReady(bool forWrite, Clock::time_point deadline)
{
    if (forWrite)
        link_.waitWritable(deadline);
    else
        link_.waitReadable(deadline);
}

RelayTlsTransport::RelayTlsTransport(std::unique_ptr<RelayLink> link, std::shared_ptr<const TlsServerConfig> config)
    : link_(std::move(link)), stream_(*link_), session_(std::make_unique<TlsSession>(std::move(config), stream_))
{
}

RelayTlsTransport::~RelayTlsTransport()
{
    close();
}

Transport::Readiness RelayTlsTransport::prepare(Clock::time_point deadline)
{
    return session_ ? session_->handshake(deadline) : Readiness::Refused;
}

long RelayTlsTransport::receiveSome(void* buffer, std::size_t length)
{
    return session_ ? session_->read(buffer, length) : 0;
}

long RelayTlsTransport::send(const void* buffer, std::size_t length, bool)
{
    return session_ ? session_->write(buffer, length) : 0;
}

long RelayTlsTransport::sendNow(const void* buffer, std::size_t length)
{
    return session_ ? session_->writeNow(buffer, length) : 0;
}

int RelayTlsTransport::shutdown()
{
    // The link goes first, so that the session's stop finds nothing to say
    // goodbye over: a relayed client learns of the end by its link's
    // time-out, as with the plain link, and never reads a close-notify.
    if (link_)
        link_->shutdown();
    if (session_)
        session_->stop();
    return 0;
}

void RelayTlsTransport::chargeTo(std::shared_ptr<ConnectionBudget> budget)
{
    if (link_)
        link_->chargeTo(std::move(budget));
}

void RelayTlsTransport::close()
{
    session_.reset();
    link_.reset();
}

std::string RelayTlsTransport::describe()
{
    static const std::optional<std::string> none;
    return describeTlsPeer("Rendalo SSL", session_ ? session_->peerCertificate() : none);
}
