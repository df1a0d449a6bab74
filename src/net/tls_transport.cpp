/*
 * Puts a TLS session on top of a non-blocking TCP socket. SocketByteStream gives the session its
 * raw bytes: its sends and receives never wait and return kWouldBlock when the socket is not
 * ready, and waitReady polls the socket together with an eventfd, so that wake() can end a wait
 * early. TlsTransport owns the stream and the session and passes prepare, receive and send calls
 * to the session. It stops the session before shutting the socket down and resets the session
 * before closing the socket.
 */
#include "net/tls_transport.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Room for the whole description, including the closing parenthesis and a terminator. A longer
// certificate text is left out rather than cut.
constexpr std::size_t kDescriptionLimit = 1024;

} // namespace

// The eventfd is non-blocking, so wake() never waits on it. If eventfd fails, wakeFd_ is negative
// and poll ignores that entry.
SocketByteStream::SocketByteStream(int socket) : socket_(socket), wakeFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
    // If F_GETFL fails, the flags are left alone. The sends and receives still pass MSG_DONTWAIT
    // on their own.
    const int flags = fcntl(socket_, F_GETFL);
    if (flags >= 0)
        fcntl(socket_, F_SETFL, flags | O_NONBLOCK);
}

SocketByteStream::~SocketByteStream()
{
    closeSocket();
    if (wakeFd_ >= 0)
        ::close(wakeFd_);
}

void SocketByteStream::closeSocket()
{
    if (socket_ >= 0)
        ::close(socket_);
    socket_ = -1;
}

long SocketByteStream::sendSome(const unsigned char* bytes, std::size_t length)
{
    long n;
    do {
        // Retried on EINTR. MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE, and EAGAIN
        // becomes kWouldBlock so the session can tell a full socket from an error.
        n = ::send(socket_, bytes, length, MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return kWouldBlock;
    return n;
}

long SocketByteStream::receiveSome(unsigned char* bytes, std::size_t length)
{
    long n;
    do {
        n = ::recv(socket_, bytes, length, MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return kWouldBlock;
    return n;
}

void SocketByteStream::waitReady(bool forWrite, Clock::time_point deadline)
{
    // Waits on the socket and the eventfd together. Nothing here reads the eventfd, so once wake()
    // has written to it, every later wait returns at once.
    pollfd waits[2] = {{socket_, static_cast<short>(forWrite ? POLLOUT : POLLIN), 0}, {wakeFd_, POLLIN, 0}};
    int timeout = -1;
    if (deadline != Clock::time_point::max()) {
        // Rounded up, so a deadline 0.3 ms away waits 1 ms instead of spinning with 0. The clamp
        // to 0..60000 ms makes a past deadline poll without waiting and caps any one wait at a
        // minute.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        timeout = static_cast<int>(std::clamp<long long>(left, 0, 60'000));
    }
    // The result is ignored: waitReady only waits and does not report why it returned.
    poll(waits, 2, timeout);
}

void SocketByteStream::wake()
{
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t ignored = ::write(wakeFd_, &one, sizeof one);
}

// stream_ is declared before session_, so it already exists when the session is built with it.
TlsTransport::TlsTransport(int socket, std::shared_ptr<const TlsServerConfig> config, Origin origin)
    : stream_(socket), session_(std::make_unique<TlsSession>(std::move(config), stream_)), origin_(origin)
{
}

TlsTransport::~TlsTransport()
{
    close();
}

int TlsTransport::setNoDelay()
{
    const int on = 1;
    return setsockopt(stream_.socket(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

Transport::Readiness TlsTransport::prepare(Clock::time_point deadline)
{
    return session_->handshake(deadline);
}

long TlsTransport::receiveSome(void* buffer, std::size_t length)
{
    return session_->read(buffer, length);
}

long TlsTransport::send(const void* buffer, std::size_t length, bool)
{
    return session_->write(buffer, length);
}

long TlsTransport::sendNow(const void* buffer, std::size_t length)
{
    return session_->writeNow(buffer, length);
}

int TlsTransport::shutdown()
{
    // After close, session_ is null and the socket is already closed, so there is nothing to do.
    if (!session_)
        return 0;
    session_->stop();
    return ::shutdown(stream_.socket(), SHUT_RDWR);
}

void TlsTransport::close()
{
    // The session goes first, while the socket it uses is still open.
    session_.reset();
    stream_.closeSocket();
}

std::string TlsTransport::describe()
{
    const char* prefix = origin_ == Origin::Accepted ? "TCP SSL" : "Reverse TCP SSL";
    // With the session gone, the description reports no client certificate.
    static const std::optional<std::string> none;
    return describeTlsPeer(prefix, session_ ? session_->peerCertificate() : none);
}

std::string describeTlsPeer(const char* prefix, const std::optional<std::string>& certificate)
{
    const std::string opening = std::string("(") + prefix;
    if (!certificate)
        return opening + " with no Client Certificate)";
    std::string text = opening + " with Client Certificate:";
    // The closing ")" and the terminator must fit as well.
    if (text.size() + certificate->size() + 2 <= kDescriptionLimit)
        text += *certificate;
    return text + ")";
}
