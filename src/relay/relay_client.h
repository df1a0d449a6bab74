// The running relay client: one relay thread that registers the server
// with the relay host and keeps the registration alive, cycle after cycle,
// until stopped. A registration is tried from each of the machine's IPv4
// addresses (127.0.0.1 aside, at most eight) in the system's order, to each
// address of the relay host in turn; without one it tries again 10 seconds
// later. A registered cycle runs a send, a receive and a keep-alive thread;
// it ends on a failure, a relay host silent for 9 seconds, a paired peer or
// the stop, and the next registration follows at once on a new socket with
// a new key pair.
#pragma once

#include "net/host_lookup.h"
#include "net/layout_relay.h"
#include "relay/relay_crypto.h"
#include "relay/relay_cycle.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct RelayClientSettings {
    std::string host;
    std::string port;
    layout::relay::ServerId id{};
    layout::relay::Pin pin{};
};

class RelayClient {
public:
    // `random` (seeded) and `pairing` outlive the client.
    RelayClient(RelayClientSettings settings, RelayRandom& random, RelayPairing& pairing);
    ~RelayClient();
    RelayClient(const RelayClient&) = delete;
    RelayClient& operator=(const RelayClient&) = delete;

    // Starts the relay thread; false when it could not be started.
    bool start();
    // Ends every thread of the client at once, also during a host name
    // lookup (see net/host_lookup.h). Once stopped, a client does not start
    // again.
    void stop();

private:
    void relayThread();
    std::unique_ptr<RegisteredCycle> registerOnce(const RelayKeyPair& pair);
    std::unique_ptr<RegisteredCycle> registerFrom(const sockaddr_in& local, const RelayKeyPair& pair);
    // The relay host's addresses; none when the name does not resolve or
    // the client was stopped while the resolver worked.
    std::vector<sockaddr_in> relayAddresses();
    void runCycle(RegisteredCycle& cycle);
    void sendThread(RegisteredCycle& cycle);
    void receiveThread(RegisteredCycle& cycle);
    void keepAliveThread(RegisteredCycle& cycle);

    bool stopping() const { return stop_; }
    // Wakes every wait of the client after a flag changed.
    void wake();
    // Waits up to `duration` or until `done`; true when `done` held.
    template <typename Done>
    bool waitFor(std::chrono::milliseconds duration, Done done);

    const RelayClientSettings settings_;
    RelayRandom& random_;
    RelayPairing& pairing_;
    std::thread relayThread_;
    std::atomic<bool> stop_{false};
    int wakeFd_ = -1;  // readable once stopped: ends every receive
    std::mutex waitMutex_;
    std::condition_variable waitCondition_;
    HostResolver resolver_;
};

// The machine's IPv4 interface addresses that a registration may go from.
std::vector<sockaddr_in> relayInterfaceAddresses();
