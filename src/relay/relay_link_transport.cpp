#include "relay/relay_link_transport.h"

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

} // namespace

long RelayLinkTransport::send(const void* buffer, std::size_t length, bool)
{
    if (!link_)
        return 0;
    // Waits only for room, which comes as the peer acknowledges, or for the
    // link's end.
    return noRoom(link_->send(buffer, length), -1);
}

long RelayLinkTransport::sendNow(const void* buffer, std::size_t length)
{
    // Sent whole or not at all: every frame is one packet.
    if (!link_)
        return 0;
    return noRoom(link_->send(buffer, length, Clock::now()), 0);
}

void RelayLinkTransport::chargeTo(std::shared_ptr<ConnectionBudget> budget)
{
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
