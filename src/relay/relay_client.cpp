/*
 * Runs the client side of relay registration. The relay thread makes a key pair, then tries each
 * local IPv4 address against each resolved relay address: a Hello is answered with a token and the
 * relay's public value, and a Register enciphered with the shared key must be answered from that
 * same address. A registered cycle then runs send, receive and keep-alive threads that share the
 * cycle's flags and send queue. The one wait mutex and condition serve every timed wait, and the
 * eventfd wakes every poll. stop() sets the flag, cancels the lookup, notifies the waits, makes
 * the eventfd readable and joins.
 */
#include "relay/relay_client.h"

#include "foundation/clock.h"
#include "foundation/log.h"
#include "foundation/thread_start.h"

#include <arpa/inet.h>
#include <cerrno>
#include <ifaddrs.h>
#include <memory>
#include <netdb.h>
#include <poll.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using namespace layout::relay;
using namespace std::chrono_literals;

// The walk over getifaddrs stops at this many accepted addresses.
constexpr std::size_t kMaxInterfaceAddresses = 8;
constexpr std::uint8_t kRoleByte = 1;
// The keep-alive thread wakes this often; kRelayLostSeconds comes to 6 * 3 / 2 = 9.
constexpr std::int64_t kKeepAliveSeconds = 6;
// The relay host counts as lost when it has not answered for this long.
constexpr std::int64_t kRelayLostSeconds = kKeepAliveSeconds * 3 / 2;
constexpr auto kRetryWait = 10s;
// Every receive returns within a second, so the loops see the stop and end flags at least that
// often.
constexpr int kReceiveWaitMs = 1000;

// Names under ".invalid" never resolve; asking a resolver would only send
// a query out for nothing.
bool neverResolves(const std::string& host)
{
    // Compares from the end, case-insensitively: "host.INVALID." loses its final dot, ends in
    // "invalid" and has a '.' before it, so it is true; "myinvalid" has 'y' there, so it is false;
    // "invalid" alone is true.
    constexpr std::string_view kInvalid = "invalid";
    std::string_view name = host;
    if (!name.empty() && name.back() == '.')
        name.remove_suffix(1);
    if (name.size() < kInvalid.size() ||
        strncasecmp(name.data() + name.size() - kInvalid.size(), kInvalid.data(), kInvalid.size()) != 0)
        return false;
    return name.size() == kInvalid.size() || name[name.size() - kInvalid.size() - 1] == '.';
}

// True only when the whole datagram went out in one call; MSG_NOSIGNAL keeps a send error from
// raising a signal.
bool sendDatagram(int socket, const RelayDatagram& datagram, const sockaddr_in& to)
{
    return sendto(socket, datagram.data(), datagram.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to),
                  sizeof to) == static_cast<ssize_t>(datagram.size());
}

// One datagram within a second; returns its true length (a longer one is
// cut to the buffer, but its length tells), or -1 with errno: EAGAIN when
// none came in time, ECANCELED when `wake` became readable (the stop).
ssize_t receiveDatagram(int socket, int wake, RelayDatagram& buffer, sockaddr_in& from)
{
    pollfd fds[2] = {{socket, POLLIN, 0}, {wake, POLLIN, 0}};
    const int ready = poll(fds, 2, kReceiveWaitMs);
    if (ready < 0)
        return errno == EINTR ? (errno = EAGAIN, -1) : -1;
    // The wake descriptor is checked before the socket, so after the stop a waiting datagram is
    // not read.
    if (fds[1].revents) {
        errno = ECANCELED;
        return -1;
    }
    if (ready == 0) {
        errno = EAGAIN;
        return -1;
    }
    socklen_t length = sizeof from;
    // poll has already reported data, so this read does not block; MSG_TRUNC makes a datagram
    // longer than the buffer return its full length, so the callers' exact-size checks reject it.
    return recvfrom(socket, buffer.data(), buffer.size(), MSG_TRUNC | MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from),
                    &length);
}

// The 90 bytes of one datagram from `expected` (any sender when null), or
// nothing after a datagram of another size or sender or no answer in time.
std::optional<RelayDatagram> receiveAnswer(int socket, int wake, sockaddr_in& from, const sockaddr_in* expected)
{
    RelayDatagram buffer{};
    // A timeout, the stop, an error and a short or long datagram all give nothing here.
    if (receiveDatagram(socket, wake, buffer, from) != static_cast<ssize_t>(kDatagramSize))
        return std::nullopt;
    if (expected && !sameEndpoint(from, *expected))
        return std::nullopt;
    return buffer;
}

// Gives the bound address and the port the system chose, in host byte order; a zero Endpoint when
// the socket cannot report an IPv4 address.
Endpoint localEndpoint(int socket)
{
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (getsockname(socket, reinterpret_cast<sockaddr*>(&local), &length) != 0 || local.sin_family != AF_INET)
        return {};
    return {ntohl(local.sin_addr.s_addr), ntohs(local.sin_port)};
}

} // namespace

std::vector<sockaddr_in> relayInterfaceAddresses()
{
    std::vector<sockaddr_in> addresses;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return addresses;
    // Entries with no address or a non-IPv4 one are skipped and do not count toward the limit.
    for (const ifaddrs* i = list; i && addresses.size() < kMaxInterfaceAddresses; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET)
            continue;
        const auto& address = *reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
        if (address.sin_addr.s_addr != htonl(INADDR_LOOPBACK))
            addresses.push_back(address);
    }
    freeifaddrs(list);
    return addresses;
}

// When the eventfd cannot be made, wakeFd_ stays negative and start() refuses.
RelayClient::RelayClient(RelayClientSettings settings, RelayRandom& random, RelayPairing& pairing)
    : settings_(std::move(settings)),
      random_(random),
      pairing_(pairing),
      wakeFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
}

RelayClient::~RelayClient()
{
    // The threads are joined before the eventfd is closed, because their polls still use it.
    stop();
    if (wakeFd_ >= 0)
        close(wakeFd_);
}

bool RelayClient::start()
{
    if (wakeFd_ < 0)
        return false;
    if (const int error = tryStartThread(relayThread_, [this] { relayThread(); })) {
        logThreadFailure("the relay thread", error);
        return false;
    }
    return true;
}

void RelayClient::stop()
{
    stop_ = true;
    resolver_.cancel();
    wake();
    // Left readable: every receive of the client ends at once from now on.
    const std::uint64_t one = 1;
    if (wakeFd_ >= 0)
        [[maybe_unused]] const ssize_t written = write(wakeFd_, &one, sizeof one);
    if (relayThread_.joinable())
        relayThread_.join();
}

void RelayClient::wake()
{
    // Notifying under the mutex means a waiter cannot miss the notification between checking its
    // predicate and going to sleep.
    std::lock_guard lock(waitMutex_);
    waitCondition_.notify_all();
}

std::vector<sockaddr_in> RelayClient::relayAddresses()
{
    if (neverResolves(settings_.host))
        return {};
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;  // one result per address
    std::vector<sockaddr_in> addresses;
    const std::optional<LookupResult> resolved = resolver_.lookUp(settings_.host, settings_.port, hints);
    if (!resolved)
        return addresses;
    for (const ResolvedAddress& r : resolved->addresses) {
        // The length check comes before the cast, so only a full sockaddr_in is copied.
        if (r.family == AF_INET && r.length >= sizeof(sockaddr_in))
            addresses.push_back(*reinterpret_cast<const sockaddr_in*>(&r.address));
    }
    return addresses;
}

template <typename Done>
bool RelayClient::waitFor(std::chrono::milliseconds duration, Done done)
{
    std::unique_lock lock(waitMutex_);
    return waitCondition_.wait_for(lock, duration, done);
}

void RelayClient::relayThread()
{
    // Each pass makes a new key pair. A key failure or a failed registration waits 10 seconds
    // unless stopped first; after a cycle ends, the next pass starts at once.
    while (!stopping()) {
        std::unique_ptr<RegisteredCycle> cycle;
        std::string failure;
        if (const auto pair = RelayKeyPair::generate(random_, failure))
            cycle = registerOnce(*pair);
        else
            logMessage(LOG_INFO, "%s", failure.c_str());
        if (cycle)
            runCycle(*cycle);
        else if (waitFor(kRetryWait, [this] { return stopping(); }))
            return;
    }
}

std::unique_ptr<RegisteredCycle> RelayClient::registerOnce(const RelayKeyPair& pair)
{
    // The first local address that registers wins; the rest are not tried.
    for (const sockaddr_in& local : relayInterfaceAddresses()) {
        if (stopping())
            return nullptr;
        if (auto cycle = registerFrom(local, pair))
            return cycle;
    }
    return nullptr;
}

std::unique_ptr<RegisteredCycle> RelayClient::registerFrom(const sockaddr_in& local, const RelayKeyPair& pair)
{
    auto cycle = std::make_unique<RegisteredCycle>();  // closes the socket unless registered
    // The socket belongs to the cycle from here on, so every early return below closes it.
    const int s = cycle->socket = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return nullptr;
    const int one = 1;
    sockaddr_in bindAddress = local;
    // Port 0 lets the system choose the port, which the Register message then reports.
    bindAddress.sin_port = 0;
    if (setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        bind(s, reinterpret_cast<const sockaddr*>(&bindAddress), sizeof bindAddress) != 0)
        return nullptr;
    // Every relay address is tried in turn; any lost, undecodable or unkeyed answer moves on to
    // the next one.
    for (const sockaddr_in& relay : relayAddresses()) {
        if (stopping())
            return nullptr;
        if (!sendDatagram(s, Hello{pair.publicValue()}.encode(), relay))
            continue;
        sockaddr_in answeredFrom{};
        const auto helloAnswer = receiveAnswer(s, wakeFd_, answeredFrom, nullptr);
        const auto reply = helloAnswer ? HelloReply::decode(*helloAnswer) : std::nullopt;
        // sharedKey gives nothing for an unusable point or a small-order value, so such a reply
        // counts as no answer.
        const auto key = reply ? pair.sharedKey(reply->publicValue) : std::nullopt;
        if (!key)
            continue;
        // The relay host may answer from another address than the one
        // asked; from here on only that one counts.
        const sockaddr_in relayAddress = answeredFrom;
        const Register request{reply->token, settings_.id, settings_.pin, kRoleByte, localEndpoint(s)};
        if (!sendDatagram(s, relayEncipher(*key, request.encode()), relayAddress))
            continue;
        const auto registerAnswer = receiveAnswer(s, wakeFd_, answeredFrom, &relayAddress);
        const auto answer = registerAnswer ? RegisterReply::decode(relayDecipher(*key, *registerAnswer)) : std::nullopt;
        if (!answer)
            continue;
        if (answer->status == 0)
            return nullptr;  // refused here: the next interface address, not the next relay address
        // The cycle is filled in only after a nonzero status; every other path returns nullptr.
        cycle->relayAddress = relayAddress;
        cycle->relayKey = *key;
        cycle->token = reply->token;
        cycle->id = settings_.id;
        return cycle;
    }
    return nullptr;
}

// Receive and keep-alive are joined first. The send thread may be blocked in pop(), so it is ended
// by pushing a null item and joined last. Leftover items are then dropped, and only a paired cycle
// is handed to the pairing.
void RelayClient::runCycle(RegisteredCycle& cycle)
{
    cycle.lastRelayActivity = monotonicSeconds();
    // Flag changes on the cycle wake the keep-alive wait, so it sees the end without waiting a
    // full six seconds.
    cycle.changed = [this] { wake(); };
    pairing_.cycleStarted(cycle);
    std::thread send, receive, keepAlive;
    // Short of a thread the cycle ends as after an error, and the relay
    // thread tries again with a new one.
    int error = tryStartThread(send, [this, &cycle] { sendThread(cycle); });
    if (error == 0)
        error = tryStartThread(receive, [this, &cycle] { receiveThread(cycle); });
    if (error == 0)
        error = tryStartThread(keepAlive, [this, &cycle] { keepAliveThread(cycle); });
    if (error) {
        logThreadFailure("a relay cycle thread", error);
        cycle.raise(cycle.error);
    }
    if (receive.joinable())
        receive.join();
    if (keepAlive.joinable())
        keepAlive.join();
    cycle.sendQueue.push(nullptr);
    if (send.joinable())
        send.join();
    cycle.sendQueue.clear();
    if (cycle.paired())
        pairing_.handOver(cycle);
}

void RelayClient::sendThread(RegisteredCycle& cycle)
{
    while (!stopping() && !cycle.ended()) {
        const auto item = cycle.sendQueue.pop();
        if (!item)
            return;
        // A failed send ends the cycle. A sent punch reply or acknowledgement records that this
        // side has confirmed.
        if (!sendDatagram(cycle.socket, relayEncipher(item->key, item->plain), item->destination))
            cycle.raise(cycle.error);
        else if (item->plain[0] == kPunchReply || item->plain[0] == kPunchAck)
            cycle.raise(cycle.weConfirmed);
    }
}

void RelayClient::receiveThread(RegisteredCycle& cycle)
{
    while (!stopping() && !cycle.ended()) {
        RelayDatagram buffer{};
        sockaddr_in from{};
        const ssize_t length = receiveDatagram(cycle.socket, wakeFd_, buffer, from);
        if (length < 0) {
            // Timeouts, interrupts and the stop only make the loop check its flags again; any
            // other receive error ends the cycle.
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECANCELED)
                cycle.raise(cycle.error);
            continue;
        }
        // Datagrams of any other length are dropped without a reply.
        if (length == static_cast<ssize_t>(kDatagramSize))
            handleCycleDatagram(cycle, pairing_, buffer, from, monotonicSeconds());
    }
}

void RelayClient::keepAliveThread(RegisteredCycle& cycle)
{
    while (!stopping() && !cycle.ended()) {
        // Ends early only when stopping or when the cycle has ended; a notify without either goes
        // back to waiting.
        const bool interrupted =
            waitFor(std::chrono::seconds(kKeepAliveSeconds), [&] { return stopping() || cycle.ended(); });
        if (!interrupted)
            cycle.queue(KeepAlive{cycle.token}.encode(), cycle.relayAddress, cycle.relayKey);
        // Checked about every six seconds. With no relay activity recorded after the start at
        // t=100, the check at t=106 (6 s) passes and the one at t=112 (12 ≥ 9) ends the cycle.
        if (monotonicSeconds() - cycle.lastRelayActivity >= kRelayLostSeconds)
            cycle.raise(cycle.error);
    }
}
