#include "net/tcp_listener.h"

#include "foundation/log.h"
#include "foundation/process_state.h"
#include "foundation/property_store.h"
#include "net/transport.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Clients coming back all at once (after a restart, say) must find room in
// the queue of connections not yet accepted: when it is full the kernel
// drops their SYNs and they back off for seconds. So the system's maximum,
// which the kernel applies anyway to anything larger.
int listenBacklog()
{
    int backlog = SOMAXCONN;
    if (FILE* file = std::fopen("/proc/sys/net/core/somaxconn", "re")) {
        int configured = 0;
        if (std::fscanf(file, "%d", &configured) == 1 && configured > backlog)
            backlog = configured;
        std::fclose(file);
    }
    return backlog;
}

// The listening socket opened on one resolved candidate, or the step that
// failed and its errno.
struct ListenAttempt {
    int fd = -1;
    ListenStep failed{};
    int error = 0;
};

ListenAttempt listenOn(const addrinfo* candidate)
{
    const auto failed = [](ListenStep step, int fd) {
        const ListenAttempt attempt{-1, step, errno};
        if (fd >= 0)
            close(fd);
        return attempt;
    };
    const int fd = socket(candidate->ai_family, candidate->ai_socktype | SOCK_CLOEXEC, candidate->ai_protocol);
    if (fd < 0)
        return failed(ListenStep::Socket, fd);
    // An IPv6 socket takes IPv4 clients too.
    const int off = 0;
    if (candidate->ai_family != AF_INET && setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0)
        return failed(ListenStep::DualStack, fd);
    const int on = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
        return failed(ListenStep::ReuseAddress, fd);
    if (bind(fd, candidate->ai_addr, candidate->ai_addrlen) != 0)
        return failed(ListenStep::Bind, fd);
    if (listen(fd, listenBacklog()) != 0)
        return failed(ListenStep::Listen, fd);
    return {fd};
}

} // namespace

TcpListenerService::TcpListenerService()
    : TcpListenerService("TCP Service", [](int socket) -> std::unique_ptr<Transport> {
          return std::make_unique<TcpTransport>(socket, TcpTransport::Origin::Accepted);
      })
{
}

TcpListenerService::TcpListenerService(std::string name, TransportMaker makeTransport, ListenerPort port)
    : Service(std::move(name)), makeTransport_(std::move(makeTransport)), port_(port)
{
}

// Its owner has stopped it: the accept thread no longer uses the sockets.
TcpListenerService::~TcpListenerService()
{
    for (int fd : {listeningSocket_, wakePipe_[0], wakePipe_[1]}) {
        if (fd >= 0)
            close(fd);
    }
}

bool TcpListenerService::init(std::uint32_t* port)
{
    const std::int32_t tcpPort = propertyStore().getNumberProperty(port_.key, port_.defaultPort);
    closeListeningSocket();
    const auto networkInterface = propertyStore().getProperty("NetworkInterface", std::nullopt, true);

    const std::string portText = std::to_string(tcpPort);
    addrinfo hints{};
    hints.ai_flags = AI_PASSIVE | AI_ADDRCONFIG | AI_NUMERICSERV;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* results = nullptr;
    const char* node = networkInterface ? networkInterface->c_str() : nullptr;
    const char* service = tcpPort != 0 ? portText.c_str() : nullptr;
    const int resolved = getaddrinfo(node, service, &hints, &results);
    if (resolved != 0) {
        logUnresolved(resolved, node ? node : "(null)", service ? service : "(null)");
        return false;
    }

    const addrinfo* first = results;
    if (port_.alwaysPreferIpv6 || (preferIpv6() && !networkInterface)) {
        for (const addrinfo* r = results; r; r = r->ai_next) {
            if (r->ai_family == AF_INET6) {
                first = r;
                break;
            }
        }
    }

    int fd = -1;
    sockaddr_storage bound{};
    char boundPort[32] = "";
    for (const addrinfo* candidate = first; candidate && fd < 0; candidate = candidate->ai_next) {
        if (!candidateUsable(*candidate))
            continue;
        const ListenAttempt attempt = listenOn(candidate);
        fd = attempt.fd;
        if (fd < 0) {
            logListenFailure(attempt.failed, attempt.error);
            continue;
        }
        socklen_t length = sizeof bound;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0 ||
            getnameinfo(reinterpret_cast<sockaddr*>(&bound), length, nullptr, 0, boundPort, sizeof boundPort,
                        NI_NUMERICSERV) != 0) {
            close(fd);
            fd = -1;
        }
    }
    freeaddrinfo(results);
    if (fd < 0)
        return false;

    *port = static_cast<std::uint32_t>(std::atoi(boundPort));
    const std::string where =
        networkInterface ? addressToString(reinterpret_cast<sockaddr*>(&bound)) : "all network interfaces";
    const bool dualStack = !networkInterface && bound.ss_family == AF_INET6;
    logMessage(LOG_INFO, "Listening on %s at %s port %d %s", where.c_str(), port_.label, std::atoi(boundPort),
               dualStack ? "(IPv6 dual-stack)" : "");
    listeningSocket_ = fd;
    return true;
}

void TcpListenerService::logUnresolved(int resolverError, const char* node, const char* port)
{
    logMessage(LOG_ERR, "Error '%s' (%d) calling getaddrinfo for %s:%s", gai_strerror(resolverError), errno, node,
               port);
    std::fprintf(stderr, "Error %d (%d) calling getaddrinfo for %s:%s\n", resolverError, errno, node, port);
}

bool TcpListenerService::candidateUsable(const addrinfo&)
{
    return true;
}

void TcpListenerService::logListenFailure(ListenStep step, int error)
{
    switch (step) {
    case ListenStep::Socket:
    case ListenStep::DualStack:
        break;  // the next candidate is tried without a word
    case ListenStep::ReuseAddress:
        logMessage(LOG_INFO, "Error %d setting reuse socket, %s", error, std::strerror(error));
        break;
    case ListenStep::Bind:
        logMessage(LOG_INFO, "Error %d binding socket, %s", error, std::strerror(error));
        break;
    case ListenStep::Listen:
        logMessage(LOG_INFO, "Error %d listening on socket, %s", error, std::strerror(error));
        break;
    }
}

void TcpListenerService::logAcceptFailure(int error)
{
    logMessage(LOG_ERR, "Error %d accepting a new socket, %s", error, std::strerror(error));
}

void TcpListenerService::logSelectFailure(int error)
{
    logMessage(LOG_ERR, "Error %d selecting server socket, %s", error, std::strerror(error));
}

void TcpListenerService::closeListeningSocket()
{
    if (listeningSocket_ >= 0)
        close(listeningSocket_);
    listeningSocket_ = -1;
}

void TcpListenerService::cleanup()
{
    closeListeningSocket();
}

void TcpListenerService::start()
{
    if (wakePipe_[0] < 0 && pipe2(wakePipe_, O_CLOEXEC | O_NONBLOCK) != 0)
        wakePipe_[0] = wakePipe_[1] = -1;
    // The last stop may have written its byte after its accept thread had
    // already seen the flag and ended (the flag comes first): left there,
    // it would keep every wait of this run's thread from waiting.
    char drain[16];
    while (wakePipe_[0] >= 0 && read(wakePipe_[0], drain, sizeof drain) > 0) {
    }
    // Without its accept thread the socket would only gather clients that
    // nobody answers: closed, they are refused at once.
    if (!startThread([this] { acceptThread(); }))
        closeListeningSocket();
}

void TcpListenerService::stop(bool shuttingDown)
{
    // The accept thread is joined first, so that no client is admitted after
    // the admissions stop.
    Service::stop(shuttingDown);
    admission_.stop();
}

void TcpListenerService::wake()
{
    if (wakePipe_[1] >= 0) {
        const char byte = 1;
        [[maybe_unused]] ssize_t ignored = write(wakePipe_[1], &byte, 1);
    }
}

void TcpListenerService::acceptThread()
{
    const int fd = listeningSocket_;
    pollfd waits[2] = {{fd, POLLIN, 0}, {wakePipe_[0], POLLIN, 0}};
    while (!stopRequested()) {
        // The time-out only bounds how long a stop can go unnoticed.
        const int ready = poll(waits, 2, 1000);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            logSelectFailure(errno);
            break;
        }
        if (ready == 0 || !(waits[0].revents & POLLIN))
            continue;
        sockaddr_storage peer{};
        socklen_t peerLength = sizeof peer;
        const int client = accept4(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength, SOCK_CLOEXEC);
        if (client < 0) {
            // EINTR and a client that gave up before we took it are not
            // reasons to stop listening.
            const int error = errno;
            if (error != EINTR && error != ECONNABORTED)
                logAcceptFailure(error);
            // Out of descriptors: give the removals a moment instead of spinning.
            if (error == EMFILE || error == ENFILE)
                poll(nullptr, 0, 100);
            continue;
        }
        admission_.admit(makeTransport_(client), peer);
    }
    ::shutdown(fd, SHUT_RDWR);
    close(fd);
    listeningSocket_ = -1;
}
