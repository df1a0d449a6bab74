/*
 * Runs the relay client as one service of the network server. Init seeds the generator and loads
 * the relay identity, plus the TLS server config when TLS is on. Start builds a RelayClient from
 * property-store settings. Stop ends that client and stops admission. When pairing with peers is
 * on, start installs a PunchPairing whose callback is handOver, so each paired socket goes through
 * RelayLink::open into a Transport admitted as a client. One mutex serializes init, start, stop
 * and cleanup around the client, generator and identity.
 */
#include "relay/relay_service.h"

#include "foundation/log.h"
#include "foundation/process_state.h"
#include "foundation/property_store.h"
#include "net/connection.h"
#include "net/hello.h"
#include "net/server_settings.h"
#include "net/tls_session.h"
#include "relay/relay_link_transport.h"

#include <cstring>

namespace {

// Start refuses longer settings outright: a host of 254 characters passes and one of 255 stops
// start.
constexpr std::size_t kHostnameLimit = 254;
constexpr std::size_t kPortLimit = 8;
// A name that never resolves: the relay stays silent until it is set.
constexpr const char* kDefaultRelayHost = "relay.rendalo.invalid";
constexpr const char* kDefaultRelayPort = "443";

// The default is used whenever the store yields no value.
std::string setting(const char* key, const char* defaultValue)
{
    return propertyStore().getProperty(key, defaultValue, true).value_or(defaultValue);
}

// Sent after a client starts and after it stops, so connected clients get server info built after
// the change.
void broadcastServerInfo()
{
    broadcastMessage(buildServerInfoMessage());
}

} // namespace

// With no pairing given, a plain RelayPairing stands in, so pairing_ is never null when start
// hands it to the client.
RelayService::RelayService(bool tls, std::unique_ptr<RelayPairing> pairing)
    : Service(tls ? "Rendalo SSL Service" : "Rendalo Service"),
      tls_(tls),
      pairing_(pairing ? std::move(pairing) : std::make_unique<RelayPairing>()),
      random_(std::make_unique<RelayRandom>())
{
}

// The client is dropped under the same lock that start and stop hold while touching it.
RelayService::~RelayService()
{
    std::lock_guard lock(mutex_);
    client_.reset();
}

// Returns true only when seeding succeeds and, with TLS, the server config also loads. With TLS a
// seeding error returns before the identity is loaded; without TLS the identity is still loaded,
// but init fails.
bool RelayService::init(std::uint32_t*)
{
    std::lock_guard lock(mutex_);
    const int seeded = random_->seed();
    if (seeded != 0) {
        logMessage(LOG_INFO, "Error %d initializing entropy", seeded);
        if (tls_)
            return false;
    }
    identity_ = loadRelayIdentity();
    if (tls_ && seeded == 0) {
        tlsConfig_ = TlsServerConfig::load(networkSettings());
        return tlsConfig_ != nullptr;
    }
    return seeded == 0;
}

void RelayService::start()
{
    if (setting("Rendalo", "0") != "1")
        return;
    std::lock_guard lock(mutex_);
    if (client_)
        return;  // one client at a time
    logMessage(LOG_INFO, "Your Rendalo Id : %s", setting("RendaloId", "").c_str());
    logMessage(LOG_INFO, "Your Rendalo Pin: %s", setting("RendaloPin", "").c_str());
    RelayClientSettings settings{setting("RendaloHostname", kDefaultRelayHost), setting("RendaloPort", kDefaultRelayPort),
                                 identity_.id, identity_.pin};
    // Cut, either would name another host or port than the one set.
    if (settings.host.size() > kHostnameLimit) {
        logMessage(LOG_ERR, "Error, RendaloHostname is longer than %zu characters, the relay does not start",
                   kHostnameLimit);
        return;
    }
    if (settings.port.size() > kPortLimit) {
        logMessage(LOG_ERR, "Error, RendaloPort is longer than %zu characters, the relay does not start", kPortLimit);
        return;
    }
    if (!random_->seeded())
        return;  // init logged it: no key pair could be made
    // A fresh pairing on each start means no peer recorded in an earlier run carries over. Role
    // byte 1 is the server side, and a missing serial becomes the empty string.
    if (pairsWithPeers_)
        pairing_ = std::make_unique<PunchPairing>(1, serverSerial().value_or(""),
                                                  [this](int socket, const PairedPeer& peer) { handOver(socket, peer); });
    // The client holds references to random_ and pairing_, so neither may be replaced while
    // client_ lives. The check above and cleanup's own check both keep to that.
    auto client = std::make_unique<RelayClient>(std::move(settings), *random_, *pairing_);
    // A failed start leaves client_ null, so a later start may try again.
    if (!client->start())
        return;
    client_ = std::move(client);
    broadcastServerInfo();
}

void RelayService::stop(bool shuttingDown)
{
    Service::stop(shuttingDown);
    {
        std::lock_guard lock(mutex_);
        // When nothing was running, stop skips stopping admission, resetting the property and
        // broadcasting.
        if (!client_)
            return;
        client_->stop();
        client_.reset();
    }
    // A relayed client whose TLS handshake is still under way is refused.
    admission_.stop();
    // An ordinary stop turns the relay off in the store, so later starts do nothing until it is
    // set to "1" again. A shutdown keeps the setting.
    if (!shuttingDown)
        propertyStore().setProperty("Rendalo", "0");
    broadcastServerInfo();
}

// Only an idle service swaps in a fresh, unseeded generator; init must seed it again before start
// can run a client.
void RelayService::cleanup()
{
    std::lock_guard lock(mutex_);
    if (!client_)
        random_ = std::make_unique<RelayRandom>();
}

bool RelayService::running() const
{
    std::lock_guard lock(mutex_);
    return client_ != nullptr;
}

void RelayService::handOver(int socket, const PairedPeer& peer)
{
    // The link takes the smallest packet that one read of the connection's
    // stream takes whole; a shorter one breaks the stream.
    const bool withTls = tls_ && tlsConfig_;
    auto link = RelayLink::open(socket, peer, RelayLink::kConnectWait,
                                withTls ? RelayTlsTransport::kSmallestPacket : RelayLinkTransport::kSmallestPacket);
    if (!link)
        return;
    std::unique_ptr<Transport> transport;
    if (withTls)
        transport = std::make_unique<RelayTlsTransport>(std::move(link), tlsConfig_);
    else
        transport = std::make_unique<RelayLinkTransport>(std::move(link));
    // The IPv4 peer address is copied into a zeroed sockaddr_storage, the form admission takes.
    sockaddr_storage address{};
    std::memcpy(&address, &peer.address, sizeof peer.address);
    admission_.admit(std::move(transport), address);
}

// Pairing is switched on before the first start, so every start builds a PunchPairing.
std::unique_ptr<Service> makeRelayService(bool tls)
{
    auto service = std::make_unique<RelayService>(tls);
    service->pairWithPeers();
    return service;
}
