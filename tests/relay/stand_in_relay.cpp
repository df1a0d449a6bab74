/*
 * Stands in for the relay host as one UDP socket served on its own thread. Each datagram is
 * recorded and, depending on its session and faults_, answered. A hello opens a session keyed by
 * the sender's address and port, with a fresh key pair, a token and a shared key that enciphers
 * that sender's later traffic. Registrations and keep-alives are recognised only inside a session.
 * Tests read the record under mutex_ and wait on changed_. flush() sends a marker from a second
 * socket, and introductions and notices go to the last session whose registration was accepted.
 */
#include "stand_in_relay.h"

#include "relay/relay_crypto.h"
#include "relay/relay_pairing.h"

#include <sys/random.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace layout::relay;

struct StandInRelay::Session {
    std::unique_ptr<RelayKeyPair> pair;
    RelayKey key{};
    std::uint32_t token = 0;
    sockaddr_in address{};
};

namespace {

// Address and port are kept in network order; the same host on another port is a different
// session.
std::pair<std::uint32_t, std::uint16_t> keyOf(const sockaddr_in& a)
{
    return {a.sin_addr.s_addr, a.sin_port};
}

std::size_t countOf(const std::vector<StandInRelay::Received>& received, std::uint8_t type)
{
    std::size_t n = 0;
    for (const auto& r : received)
        n += r.type == type;
    return n;
}

} // namespace

std::string endpointText(const sockaddr_in& address)
{
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(address.sin_port));
}

StandInRelay::StandInRelay(const std::string& address) : random_(std::make_unique<RelayRandom>())
{
    random_->seed();
    socket_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, address.c_str(), &local.sin_addr);
    bind(socket_, reinterpret_cast<sockaddr*>(&local), sizeof local);
    socklen_t length = sizeof local;
    getsockname(socket_, reinterpret_cast<sockaddr*>(&local), &length);
    address_ = local;
    port_ = ntohs(local.sin_port);
    // A 100 ms receive timeout makes serve() recheck stop_, so the destructor's join returns
    // within about that time.
    const timeval wait{0, 100 * 1000};
    setsockopt(socket_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    flushSocket_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Bound to the relay's address with port 0, so the kernel picks a port; the resulting address
    // is what identifies marker datagrams.
    sockaddr_in marker = local;
    marker.sin_port = 0;
    bind(flushSocket_, reinterpret_cast<sockaddr*>(&marker), sizeof marker);
    flushAddress_ = localAddressOf(flushSocket_);
    thread_ = std::thread([this] { serve(); });
}

StandInRelay::~StandInRelay()
{
    stop_ = true;
    thread_.join();
    close(socket_);
    close(flushSocket_);
}

std::vector<StandInRelay::Received> StandInRelay::received() const
{
    std::lock_guard lock(mutex_);
    return received_;
}

std::size_t StandInRelay::count(std::uint8_t type) const
{
    std::lock_guard lock(mutex_);
    return countOf(received_, type);
}

bool StandInRelay::waitForCount(std::uint8_t type, std::size_t wanted, std::chrono::milliseconds limit)
{
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return countOf(received_, type) >= wanted; });
}

bool StandInRelay::flush(std::chrono::milliseconds limit)
{
    std::unique_lock lock(mutex_);
    // Markers are numbered. Datagrams already queued at the relay's socket are answered and
    // recorded before the marker is counted, so seeing it means they are all in received_.
    const std::uint64_t marker = ++flushesSent_;
    lock.unlock();
    const std::uint8_t byte = 0;
    if (sendto(flushSocket_, &byte, sizeof byte, 0, reinterpret_cast<const sockaddr*>(&address_), sizeof address_) !=
        sizeof byte)
        return false;
    lock.lock();
    return changed_.wait_for(lock, limit, [&] { return flushesSeen_ >= marker; });
}

void StandInRelay::record(const Received& received)
{
    {
        std::lock_guard lock(mutex_);
        received_.push_back(received);
    }
    changed_.notify_all();
}

void StandInRelay::serve()
{
    std::uint8_t buffer[512];
    while (!stop_) {
        sockaddr_in from{};
        socklen_t length = sizeof from;
        const ssize_t n = recvfrom(socket_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
        if (n >= 0)
            answer(buffer, static_cast<std::size_t>(n), from);
    }
}

void StandInRelay::reply(const Datagram& plain, const sockaddr_in& to, const Session* session, std::size_t size)
{
    const Datagram datagram = session ? relayEncipher(session->key, plain) : plain;
    std::vector<std::uint8_t> bytes(datagram.begin(), datagram.end());
    // resize fits the datagram to size: kDatagramSize + 1 adds one zero byte, and kDatagramSize -
    // 1 drops the last byte.
    bytes.resize(size);
    sendto(socket_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

void StandInRelay::answer(const std::uint8_t* data, std::size_t size, const sockaddr_in& from)
{
    // Flush markers are only counted, never recorded.
    if (sameEndpoint(from, flushAddress_)) {
        {
            std::lock_guard lock(mutex_);
            ++flushesSeen_;
        }
        changed_.notify_all();
        return;
    }
    Received entry{std::chrono::steady_clock::now(), from, size, 0, std::nullopt, 0};
    std::unique_lock lock(mutex_);
    const auto found = sessions_.find(keyOf(from));
    std::shared_ptr<Session> session = found == sessions_.end() ? nullptr : found->second;
    Datagram raw{};
    // Only exact-size datagrams are copied, and only those are deciphered. Any other size leaves
    // raw all zeros.
    if (size == kDatagramSize)
        std::copy(data, data + size, raw.begin());
    const Datagram plain = session && size == kDatagramSize ? relayDecipher(session->key, raw) : raw;
    const bool silent = faults_.silent;

    // Status 0 refuses and 1 accepts. refuseNext refuses that many registrations and counts down,
    // while refuseAll refuses every one.
    if (const auto registration = session ? Register::decode(plain) : std::nullopt) {
        entry.type = kRegister;
        entry.registration = registration;
        bool refuse = faults_.refuseAll;
        if (!refuse && faults_.refuseNext > 0) {
            --faults_.refuseNext;
            refuse = true;
        }
        entry.status = refuse ? 0 : 1;
        lock.unlock();
        // Silent drops only the answer; the registration is still recorded, and accepted unless
        // refused.
        if (!silent)
            reply(RegisterReply{entry.status}.encode(), from, session.get());
        {
            // The server counts as registered from its record on: a punch
            // or an introduction the test sends then comes in behind the
            // answer, never in the server's wait for it (which would take
            // it for a wrong answer and drop the registration).
            std::lock_guard relock(mutex_);
            if (!refuse)
                registered_ = session;
            received_.push_back(entry);
        }
        changed_.notify_all();
        return;
    }
    if (session && KeepAlive::decode(plain)) {
        entry.type = kKeepAlive;
        // ignoreKeepAlives leaves every keep-alive unanswered; dropKeepAlives leaves that many
        // unanswered, counting down.
        bool answerIt = !faults_.ignoreKeepAlives;
        if (answerIt && faults_.dropKeepAlives > 0) {
            --faults_.dropKeepAlives;
            answerIt = false;
        }
        lock.unlock();
        if (!silent && answerIt)
            reply(KeepAliveReply{}.encode(), from, session.get());
        record(entry);
        return;
    }
    // Hellos are read in clear, even from a sender that already has a session. A new hello
    // replaces that sender's session, but only if a shared key could be derived; otherwise it is
    // recorded without a session or an answer.
    if (const auto hello = Hello::decode(raw)) {
        entry.type = kHello;
        auto fresh = std::make_shared<Session>();
        std::string failure;
        fresh->pair = RelayKeyPair::generate(*random_, failure);
        getrandom(&fresh->token, sizeof fresh->token, 0);
        fresh->address = from;
        const auto key = fresh->pair ? fresh->pair->sharedKey(hello->publicValue) : std::nullopt;
        if (key) {
            fresh->key = *key;
            sessions_[keyOf(from)] = fresh;
        }
        lock.unlock();
        if (key && !silent) {
            // wrongHelloType answers with a registration reply in clear instead of the hello
            // reply.
            if (faults_.wrongHelloType)
                reply(RegisterReply{1}.encode(), from, nullptr);
            else
                reply(HelloReply{fresh->token, fresh->pair->publicValue()}.encode(), from, nullptr,
                      faults_.shortHelloReply ? kDatagramSize - 1 : kDatagramSize);
        }
        record(entry);
        return;
    }
    // Anything not recognised is recorded with type 0.
    lock.unlock();
    record(entry);
}

bool StandInRelay::sendToRegistered(const Datagram& plain, std::size_t size)
{
    // The session is copied under the lock and used after it, so a registration arriving meanwhile
    // does not change where this datagram goes. Returns false while no registration has been
    // accepted.
    std::shared_ptr<Session> session;
    {
        std::lock_guard lock(mutex_);
        session = registered_;
    }
    if (!session)
        return false;
    reply(plain, session->address, session.get(), size);
    return true;
}

bool StandInRelay::introduce(const Introduce& introduce, std::size_t size)
{
    return sendToRegistered(introduce.encode(), size);
}

bool StandInRelay::notice(const Notice& notice)
{
    return sendToRegistered(notice.encode());
}

std::optional<StandInRelay::RegisteredServer> StandInRelay::registeredServer() const
{
    std::lock_guard lock(mutex_);
    if (!registered_)
        return std::nullopt;
    // Returns a copy of the session's address, key and token, read under the lock.
    return RegisteredServer{registered_->address, registered_->key, registered_->token};
}
