// The relay as a service of the network server: "Rendalo Service", or
// "Rendalo SSL Service" when the server runs with a certificate. Init
// seeds its generator and loads (or makes) the relay identity; start runs
// a relay client when `Rendalo` is "1"; stop ends it. Start and stop may
// follow each other any number of times on the same object.
#pragma once

#include "net/service.h"
#include "relay/relay_client.h"
#include "relay/relay_crypto.h"
#include "relay/relay_cycle.h"
#include "relay/relay_identity.h"

#include <memory>
#include <mutex>

class RelayService : public Service {
public:
    // Without a pairing, introduced peers are not taken up.
    explicit RelayService(bool tls, std::unique_ptr<RelayPairing> pairing = nullptr);
    ~RelayService() override;

    bool init(std::uint32_t* port) override;
    void start() override;
    void stop(bool shuttingDown) override;
    void cleanup() override;

    bool running() const;

private:
    const bool tls_;
    std::unique_ptr<RelayPairing> pairing_;
    mutable std::mutex mutex_;  // guards what follows; init, start, stop one at a time
    std::unique_ptr<RelayRandom> random_;
    RelayIdentity identity_;
    std::unique_ptr<RelayClient> client_;
};

// For the network server's service list.
std::unique_ptr<Service> makeRelayService(bool tls);
