// A stand-in for the internet relay host, on a loopback UDP port: it
// answers hellos with a key agreement and a token, registrations with a
// status, keep-alives with replies, and sends introductions and notices
// on request. Switches make it refuse, answer with the wrong size or type,
// or keep silent. It records every datagram it receives, once its answer
// (if any) has left: a test that saw a registration counted may send the
// registered server anything, and it arrives after the answer.
#pragma once

#include "net/layout_relay.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

class RelayKeyPair;
class RelayRandom;

struct StandInFaults {
    std::atomic<int> refuseNext{0};          // refuse this many registrations
    std::atomic<bool> refuseAll{false};
    std::atomic<bool> shortHelloReply{false};  // 89 bytes
    std::atomic<bool> wrongHelloType{false};   // a register reply instead
    std::atomic<bool> silent{false};           // answers nothing
    std::atomic<bool> ignoreKeepAlives{false};
    std::atomic<int> dropKeepAlives{0};        // leave this many unanswered
};

class StandInRelay {
public:
    struct Received {
        std::chrono::steady_clock::time_point at;
        sockaddr_in from{};
        std::size_t size = 0;
        std::uint8_t type = 0;  // as understood: hello, register, keep-alive; 0 for anything else
        std::optional<layout::relay::Register> registration;
        std::uint8_t status = 0;  // the answer to a registration
    };

    // Listens on address:0 (the system picks the port).
    explicit StandInRelay(const std::string& address = "127.0.0.1");
    ~StandInRelay();
    StandInRelay(const StandInRelay&) = delete;
    StandInRelay& operator=(const StandInRelay&) = delete;

    std::uint16_t port() const { return port_; }
    StandInFaults& faults() { return faults_; }
    std::vector<Received> received() const;
    // Waits until at least `count` datagrams of the type have arrived.
    bool waitForCount(std::uint8_t type, std::size_t count, std::chrono::milliseconds limit);
    // Waits until every datagram sent to the relay before the call is in
    // the record (a marker of its own, which it does not record, comes in
    // behind them): what a stopped sender sent is all there, and anything
    // missing was never sent. False when the marker did not come in time.
    bool flush(std::chrono::milliseconds limit = std::chrono::seconds(30));
    std::size_t count(std::uint8_t type) const;
    // To the last registered client, with its key; false when there is none.
    // With `size` above 90, zero bytes follow the 90 of the datagram.
    bool introduce(const layout::relay::Introduce& introduce, std::size_t size = layout::relay::kDatagramSize);
    bool notice(const layout::relay::Notice& notice);
    // What the relay host tells a client about the last registered server:
    // its address and its relay key (which the client enciphers with).
    struct RegisteredServer {
        sockaddr_in address{};
        layout::relay::Key key{};
        std::uint32_t token = 0;
    };
    std::optional<RegisteredServer> registeredServer() const;

private:
    struct Session;
    void serve();
    void answer(const std::uint8_t* data, std::size_t size, const sockaddr_in& from);
    void reply(const layout::relay::Datagram& plain, const sockaddr_in& to, const Session* session,
               std::size_t size = layout::relay::kDatagramSize);
    bool sendToRegistered(const layout::relay::Datagram& plain, std::size_t size = layout::relay::kDatagramSize);
    void record(const Received& received);

    int socket_ = -1;
    sockaddr_in address_{};
    std::uint16_t port_ = 0;
    int flushSocket_ = -1;  // sends the flush markers
    sockaddr_in flushAddress_{};
    StandInFaults faults_;
    std::unique_ptr<RelayRandom> random_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;  // a datagram was recorded, or a marker came in
    std::vector<Received> received_;
    std::uint64_t flushesSent_ = 0;  // guarded by mutex_
    std::uint64_t flushesSeen_ = 0;  // guarded by mutex_
    std::map<std::pair<std::uint32_t, std::uint16_t>, std::shared_ptr<Session>> sessions_;
    std::shared_ptr<Session> registered_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

std::string endpointText(const sockaddr_in& address);
