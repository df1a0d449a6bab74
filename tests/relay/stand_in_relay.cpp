#include "stand_in_relay.h"

#include "relay/relay_crypto.h"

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

std::pair<std::uint32_t, std::uint16_t> keyOf(const sockaddr_in& a)
{
    return {a.sin_addr.s_addr, a.sin_port};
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
    port_ = ntohs(local.sin_port);
    const timeval wait{0, 100 * 1000};
    setsockopt(socket_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    thread_ = std::thread([this] { serve(); });
}

StandInRelay::~StandInRelay()
{
    stop_ = true;
    thread_.join();
    close(socket_);
}

std::vector<StandInRelay::Received> StandInRelay::received() const
{
    std::lock_guard lock(mutex_);
    return received_;
}

std::size_t StandInRelay::count(std::uint8_t type) const
{
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& r : received_)
        n += r.type == type;
    return n;
}

bool StandInRelay::waitForCount(std::uint8_t type, std::size_t wanted, std::chrono::milliseconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (count(type) < wanted) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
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
    bytes.resize(size);
    sendto(socket_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

void StandInRelay::answer(const std::uint8_t* data, std::size_t size, const sockaddr_in& from)
{
    Received record{std::chrono::steady_clock::now(), from, size, 0, std::nullopt, 0};
    std::unique_lock lock(mutex_);
    const auto found = sessions_.find(keyOf(from));
    std::shared_ptr<Session> session = found == sessions_.end() ? nullptr : found->second;
    Datagram raw{};
    if (size == kDatagramSize)
        std::copy(data, data + size, raw.begin());
    const Datagram plain = session && size == kDatagramSize ? relayDecipher(session->key, raw) : raw;
    const bool silent = faults_.silent;

    if (const auto registration = session ? Register::decode(plain) : std::nullopt) {
        record.type = kRegister;
        record.registration = registration;
        bool refuse = faults_.refuseAll;
        if (!refuse && faults_.refuseNext > 0) {
            --faults_.refuseNext;
            refuse = true;
        }
        record.status = refuse ? 0 : 1;
        if (!refuse)
            registered_ = session;
        received_.push_back(record);
        lock.unlock();
        if (!silent)
            reply(RegisterReply{record.status}.encode(), from, session.get());
        return;
    }
    if (session && KeepAlive::decode(plain)) {
        record.type = kKeepAlive;
        received_.push_back(record);
        bool answerIt = !faults_.ignoreKeepAlives;
        if (answerIt && faults_.dropKeepAlives > 0) {
            --faults_.dropKeepAlives;
            answerIt = false;
        }
        lock.unlock();
        if (!silent && answerIt)
            reply(KeepAliveReply{}.encode(), from, session.get());
        return;
    }
    if (const auto hello = Hello::decode(raw)) {
        record.type = kHello;
        received_.push_back(record);
        auto fresh = std::make_shared<Session>();
        std::string failure;
        fresh->pair = RelayKeyPair::generate(*random_, failure);
        getrandom(&fresh->token, sizeof fresh->token, 0);
        fresh->address = from;
        const auto key = fresh->pair ? fresh->pair->sharedKey(hello->publicValue) : std::nullopt;
        if (!key)
            return;
        fresh->key = *key;
        sessions_[keyOf(from)] = fresh;
        lock.unlock();
        if (silent)
            return;
        if (faults_.wrongHelloType)
            reply(RegisterReply{1}.encode(), from, nullptr);
        else
            reply(HelloReply{fresh->token, fresh->pair->publicValue()}.encode(), from, nullptr,
                  faults_.shortHelloReply ? kDatagramSize - 1 : kDatagramSize);
        return;
    }
    received_.push_back(record);
}

bool StandInRelay::sendToRegistered(const Datagram& plain, std::size_t size)
{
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
    return RegisteredServer{registered_->address, registered_->key, registered_->token};
}
