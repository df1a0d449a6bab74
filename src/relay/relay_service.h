// The relay as a service of the network server: "Rendalo Service", or
// "Rendalo SSL Service" when the server runs with a certificate. Init
// seeds its generator and loads (or makes) the relay identity; start runs
// a relay client when `Rendalo` is "1"; stop ends it. Start and stop may
// follow each other any number of times on the same object.
#pragma once

#include "net/client_admission.h"
#include "net/service.h"
#include "net/tls_config.h"
#include "relay/relay_client.h"
#include "relay/relay_crypto.h"
#include "relay/relay_cycle.h"
#include "relay/relay_identity.h"
#include "relay/relay_pairing.h"

#include <memory>
#include <mutex>

class RelayService : public Service {
public:
    // Without a pairing, introduced peers are not taken up.
    explicit RelayService(bool tls, std::unique_ptr<RelayPairing> pairing = nullptr);
    // Pairs with the peers the relay host introduces, from the next start
    // on, and hands each paired link to the network server.
    void pairWithPeers() { pairsWithPeers_ = true; }
    ~RelayService() override;

    bool init(std::uint32_t* port) override;
    void start() override;
    void stop(bool shuttingDown) override;
    void cleanup() override;

    bool running() const;

private:
    // On the relay thread: the link to the paired peer, as a connection.
    void handOver(int socket, const PairedPeer& peer);

    const bool tls_;
    bool pairsWithPeers_ = false;
    std::shared_ptr<const TlsServerConfig> tlsConfig_;  // set by init (TLS only), read by the relay thread
    ClientAdmission admission_;
    std::unique_ptr<RelayPairing> pairing_;
    mutable std::mutex mutex_;  // guards what follows; init, start, stop one at a time
    std::unique_ptr<RelayRandom> random_;
    RelayIdentity identity_;
    std::unique_ptr<RelayClient> client_;
};

// For the network server's service list.
std::unique_ptr<Service> makeRelayService(bool tls);
