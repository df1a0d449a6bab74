/*
 * Implements the plain TCP transport as direct system calls on one socket, plus addressToString
 * for log text. Every send and receive retries on EINTR. Both sends pass MSG_NOSIGNAL, and sendNow
 * adds MSG_DONTWAIT so that it reports a full socket as 0 instead of waiting.
 */
#include "net/transport.h"

#include "foundation/log.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

TcpTransport::~TcpTransport()
{
    close();
}

int TcpTransport::setNoDelay()
{
    const int on = 1;
    return setsockopt(socket_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

int TcpTransport::shutdown()
{
    // SHUT_RDWR ends the stream but leaves the descriptor open until close, so threads still using
    // socket_ do not reach a reused descriptor.
    return ::shutdown(socket_, SHUT_RDWR);
}

Transport::Readiness TcpTransport::prepare(Clock::time_point)
{
    // Sends pass MSG_NOSIGNAL, so a closed peer never raises SIGPIPE here;
    // nothing else needs setting up on this system.
    return Readiness::Ready;
}

long TcpTransport::receiveSome(void* buffer, std::size_t length)
{
    long n;
    do {
        n = recv(socket_, buffer, length, 0);
    } while (n < 0 && errno == EINTR);
    // EAGAIN and other errors are passed up unchanged, with errno set.
    return n;
}

long TcpTransport::send(const void* buffer, std::size_t length, bool)
{
    long n;
    do {
        n = ::send(socket_, buffer, length, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n;
}

long TcpTransport::sendNow(const void* buffer, std::size_t length)
{
    long n;
    do {
        n = ::send(socket_, buffer, length, MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    // A full socket becomes 0, which the Transmitter treats as nothing sent and leaves to the
    // transmit thread.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return 0;
    return n;
}

void TcpTransport::close()
{
    if (socket_ >= 0)
        ::close(socket_);
    socket_ = -1;
}

std::string TcpTransport::describe()
{
    return origin_ == Origin::Accepted ? "(Standard TCP)" : "(Reverse TCP)";
}

std::string addressToString(const sockaddr* address)
{
    // Stays empty if inet_ntop fails.
    char text[INET6_ADDRSTRLEN] = "";
    if (address->sa_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text, sizeof text);
        return text;
    }
    // Any family other than AF_INET is read as IPv6.
    const in6_addr& ip6 = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
    // For an IPv4-mapped address, the last four bytes are printed in dotted IPv4 form.
    if (IN6_IS_ADDR_V4MAPPED(&ip6)) {
        inet_ntop(AF_INET, ip6.s6_addr + 12, text, sizeof text);
        return text;
    }
    inet_ntop(AF_INET6, &ip6, text, sizeof text);
    return text;
}
