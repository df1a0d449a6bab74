#include "relay/relay_link_transport.h"

#include "net/tls_transport.h"

#include <cerrno>

long RelayLinkTransport::receiveSome(void* buffer, std::size_t length)
{
    return link_ ? link_->receive(buffer, length) : 0;
}

long RelayLinkTransport::send(const void* buffer, std::size_t length, bool)
{
    if (!link_)
        return 0;
    return link_->send(buffer, length);
}

long RelayLinkTransport::sendNow(const void* buffer, std::size_t length)
{
    // The library queues the packet and sends what it may at once: the
    // call never waits for the peer.
    return send(buffer, length, false);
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
    return link_.send(bytes, length);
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
    if (!forWrite)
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
    if (session_)
        session_->stop();
    if (link_)
        link_->shutdown();
    return 0;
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
