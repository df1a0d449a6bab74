/*
 * Dials out to clients listed in the configuration store. start drains the wake eventfd, resets
 * the resolver and starts connectThread, which alternates a pass over the list with a pause of the
 * retry period. Each item is resolved and skipped when any of its addresses already has a
 * connection or a running handshake. Otherwise its addresses are dialled in turn, and the first
 * socket that connects becomes a TLS or TCP transport handed to admission_. A stop sets the flag,
 * and wake makes the eventfd readable and cancels the resolver, so a pause, a dial and a lookup
 * all end early.
 */
#include "net/reverse_connector.h"

#include "foundation/log.h"
#include "foundation/property_store.h"
#include "net/connection.h"
#include "net/server_settings.h"
#include "net/tls_transport.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace {

// How long a client has to answer the server's connect.
constexpr int kConnectTimeLimitMs = 4000;

// When F_GETFL fails the descriptor is left as it is.
void setBlocking(int fd, bool blocking)
{
    const int flags = fcntl(fd, F_GETFL);
    if (flags >= 0)
        fcntl(fd, F_SETFL, blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK);
}

} // namespace

// Example: "a:1,,b" with default "7573" gives {a,1} and {b,7573}, skipping the empty middle item.
// "[::1]:5" splits at the last colon into host "[::1]" and port "5". No whitespace is trimmed.
std::vector<ReverseClient> parseReverseClients(std::string_view list, std::string_view defaultPort)
{
    std::vector<ReverseClient> items;
    while (!list.empty()) {
        const std::size_t comma = list.find(',');
        const std::string_view item = list.substr(0, comma);
        // After the last item the view becomes empty, which ends the loop.
        list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
        if (item.empty())
            continue;
        const std::size_t colon = item.rfind(':');
        if (colon == std::string_view::npos)
            items.push_back({std::string(item), std::string(defaultPort)});
        else
            items.push_back({std::string(item.substr(0, colon)), std::string(item.substr(colon + 1))});
    }
    return items;
}

// IPv4 and IPv6 compare only port and address, so padding, flow and scope fields play no part;
// other families compare the whole storage byte by byte.
bool sameEndpoint(const sockaddr_storage& a, const sockaddr_storage& b)
{
    if (a.ss_family != b.ss_family)
        return false;
    if (a.ss_family == AF_INET) {
        const auto& x = reinterpret_cast<const sockaddr_in&>(a);
        const auto& y = reinterpret_cast<const sockaddr_in&>(b);
        return x.sin_port == y.sin_port && x.sin_addr.s_addr == y.sin_addr.s_addr;
    }
    if (a.ss_family == AF_INET6) {
        const auto& x = reinterpret_cast<const sockaddr_in6&>(a);
        const auto& y = reinterpret_cast<const sockaddr_in6&>(b);
        return x.sin6_port == y.sin6_port && std::memcmp(&x.sin6_addr, &y.sin6_addr, sizeof x.sin6_addr) == 0;
    }
    return std::memcmp(&a, &b, sizeof a) == 0;
}

ReverseConnectorService::ReverseConnectorService(bool tls)
    : Service(tls ? "TCP SSL Reverse Service" : "TCP Reverse Service"), tls_(tls),
      wakeFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
}

ReverseConnectorService::~ReverseConnectorService()
{
    if (wakeFd_ >= 0)
        close(wakeFd_);
}

// Plain TCP needs nothing here. Over TLS a failed load fails the whole server start. Nothing
// listens, so the port is left unset.
bool ReverseConnectorService::init(std::uint32_t*)
{
    if (!tls_)
        return true;
    config_ = TlsServerConfig::load(networkSettings());
    return config_ != nullptr;
}

void ReverseConnectorService::cleanup()
{
    config_.reset();
}

// The last stop's wake may still be counted in the eventfd; draining it keeps this run's first
// pause from ending at once. The non-blocking read fails once the counter is empty.
void ReverseConnectorService::start()
{
    std::uint64_t drained;
    while (read(wakeFd_, &drained, sizeof drained) > 0) {
    }
    resolver_.reset();
    startThread([this] { connectThread(); });
}

// The connect thread is joined first, so no transport reaches admission_ after it stops.
void ReverseConnectorService::stop(bool shuttingDown)
{
    Service::stop(shuttingDown);
    admission_.stop();
}

// Adds 1 to the eventfd counter, making it readable for the waits in pause and dial.
void ReverseConnectorService::wake()
{
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t ignored = write(wakeFd_, &one, sizeof one);
    resolver_.cancel();
}

// Example: 15 seconds is up to 15 polls of one second each. The flag is set before the wake, so
// the next check ends the loop.
bool ReverseConnectorService::pause(int seconds)
{
    // Second by second, as the setting counts; a stop ends it at once.
    for (int i = 0; i < seconds && !stopRequested(); ++i) {
        pollfd wait{wakeFd_, POLLIN, 0};
        poll(&wait, 1, 1000);
    }
    return !stopRequested();
}

void ReverseConnectorService::connectThread()
{
    // An 8-bit count of seconds; a remainder of 0 would turn the passes
    // into a busy loop of connects, so at least one second.
    const auto retryPeriod =
        static_cast<std::uint8_t>(propertyStore().getNumberProperty("ReverseClientsRetryPeriod", 15));
    // Example: a stored 256 casts to 0 and so pauses 1 second; 271 casts to 15.
    const int pauseSeconds = retryPeriod == 0 ? 1 : retryPeriod;
    while (!stopRequested()) {
        connectPass();
        if (!pause(pauseSeconds))
            break;
    }
}

void ReverseConnectorService::connectPass()
{
    // Read afresh each pass; without a list the pass does nothing and the thread only pauses.
    const auto list = propertyStore().getPropertyRaw(tls_ ? "SSLReverseClients" : "ReverseClients");
    if (!list)
        return;
    // Unless the store sets the port key, the default is 7572 over TLS and 7573 otherwise.
    const std::string defaultPort = std::to_string(
        propertyStore().getNumberProperty(tls_ ? "SSLReverseClientsPort" : "ReverseClientsPort", tls_ ? 7572 : 7573));
    for (const ReverseClient& item : parseReverseClients(*list, defaultPort)) {
        if (stopRequested())
            return;
        connectItem(item);
    }
}

void ReverseConnectorService::connectItem(const ReverseClient& item)
{
    addrinfo hints{};
    hints.ai_flags = AI_ADDRCONFIG | AI_NUMERICSERV;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    // An empty result means a stop cancelled the lookup. A resolver error is logged, and the item
    // waits for the next pass.
    const std::optional<LookupResult> resolved = resolver_.lookUp(item.host, item.port, hints);
    if (!resolved)
        return;  // the stop
    if (resolved->error != 0) {
        logMessage(LOG_WARNING, tls_ ? "Error '%s' (%d) calling getaddrinfo for reverse SSL client %s:%s"
                                     : "Error '%s' (%d) calling getaddrinfo for reverse client %s:%s",
                   gai_strerror(resolved->error), resolved->error, item.host.c_str(), item.port.c_str());
        return;
    }
    const std::vector<ResolvedAddress>& addresses = resolved->addresses;
    // Every address is checked before any is dialled, so a client already reached through another
    // of its addresses is not dialled again.
    const bool connected = std::any_of(addresses.begin(), addresses.end(),
                                       [&](const ResolvedAddress& a) { return alreadyConnected(a.address); });
    if (connected)
        return;
    // Addresses are tried in resolver order; the first that connects is admitted and the rest are
    // left untried.
    for (const ResolvedAddress& address : addresses) {
        if (stopRequested())
            return;
        const int fd = dial(address);
        if (fd < 0)
            continue;
        std::unique_ptr<Transport> transport;
        if (tls_)
            transport = std::make_unique<TlsTransport>(fd, config_, TlsTransport::Origin::Reverse);
        else
            transport = std::make_unique<TcpTransport>(fd, TcpTransport::Origin::Reverse);
        admission_.admit(std::move(transport), address.address);
        return;
    }
}

bool ReverseConnectorService::alreadyConnected(const sockaddr_storage& address)
{
    const auto matches = [&](const sockaddr_storage& peer) { return sameEndpoint(peer, address); };
    // One whose handshake still runs counts as connected: dialling it again
    // would give the client a second connection.
    if (admission_.anyPending(matches))
        return true;
    // Matches the connections' peer addresses under the connection list's lock.
    return connectionList().withLock([&](auto& connections) {
        for (const auto& connection : connections) {
            if (matches(connection->peerAddress))
                return true;
        }
        return false;
    });
}

// Connects without blocking so the wait can be capped at 4 seconds and cut short by a wake. The
// socket is made blocking again before it is handed on.
int ReverseConnectorService::dial(const ResolvedAddress& address)
{
    const int fd = socket(address.family, address.socktype | SOCK_CLOEXEC, address.protocol);
    if (fd < 0)
        return -1;
    setBlocking(fd, false);
    if (connect(fd, address.socketAddress(), address.length) != 0) {
        if (errno != EINPROGRESS) {
            close(fd);
            return -1;
        }
        pollfd waits[2] = {{fd, POLLOUT, 0}, {wakeFd_, POLLIN, 0}};
        int error = 0;
        socklen_t length = sizeof error;
        // The dial fails on a time-out or poll error, on the wake alone with the socket not ready,
        // or on a pending socket error such as a refusal. A wake that arrives together with a
        // ready socket still returns the socket.
        if (poll(waits, 2, kConnectTimeLimitMs) <= 0 || !(waits[0].revents & (POLLOUT | POLLERR | POLLHUP)) ||
            getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
            close(fd);
            return -1;
        }
    }
    setBlocking(fd, true);
    return fd;
}
