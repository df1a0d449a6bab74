/*
 * Takes the network server through its life cycle. initNetworkServer reads the run's fixed
 * settings, opens the USB host and fills the service list. startServer starts the device manager,
 * then runs init on every service and starts them. stopServer undoes a start, and
 * teardownNetworkServer frees what initialisation built. Each step checks the process-wide server
 * state, reports through it, and acts only from the states it expects. listeningPort is written by
 * the listener's init during a start and read when registering with DNS-SD, and dnsSdActive tells
 * the stop whether there is a registration to withdraw.
 */
#include "net/network_server.h"

#include "foundation/log.h"
#include "foundation/process_state.h"
#include "foundation/property_store.h"
#include "net/bind_requests.h"
#include "net/client_id_map.h"
#include "net/connection.h"
#include "net/dispatch.h"
#include "net/dnssd.h"
#include "net/network_client_port.h"
#include "net/request_threads.h"
#include "net/reverse_connector.h"
#include "net/server_settings.h"
#include "net/tcp_listener.h"
#include "net/tls_listener.h"
#include "usb/device_manager.h"
#include "usb/discovery.h"
#include "usb/host_instance.h"
#include "usb/hub_ports.h"
#include "usb/nicknames.h"
#include "usb/system_daemons.h"

#include <cstdio>
#include <cstdlib>

namespace {

// These limits apply after the TLS suffix or prefix is added to the name and the service type.
constexpr std::size_t kInstanceNameLimit = 127;
constexpr std::size_t kServiceTypeLimit = 31;

// Port the listening service reported at the last start, for DNS-SD.
std::uint32_t listeningPort = 0;
// Set from UseAVAHI at each successful start; stopServer withdraws only when it is set.
bool dnsSdActive = false;
// Null until setRelayServiceFactory; read only by buildServices.
RelayServiceFactory relayServiceFactory = nullptr;

// Fills the third place in the list. Without a factory it is a placeholder with no refusal text,
// so its init succeeds and the start goes on.
std::unique_ptr<Service> makeRelayPlace(bool tls)
{
    if (relayServiceFactory)
        return relayServiceFactory(tls);
    return std::make_unique<PlaceholderService>(tls ? "Rendalo SSL Service" : "Rendalo Service");
}

// Writes to the log and to standard error, flushed at once, then sets the error state; every
// caller returns right after it.
void failInitialisation(const char* text)
{
    logMessage(LOG_ERR, "%s", text);
    std::fputs(text, stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
    setServerState(kServerError);
}

// A flag is on only when the stored text is exactly "1"; absent, empty, "true" or "2" all read as
// off.
bool flagSet(const char* key)
{
    return propertyStore().getProperty(key, std::nullopt, true) == "1";
}

// The CA, CRL and client-certificate settings are read only when SSLCert is present. Without it
// every optional stays empty, and the plain TCP variants are built.
void readTlsSettings(NetworkSettings& settings)
{
    PropertyStore& store = propertyStore();
    settings.sslCertPath = store.getProperty("SSLCert", std::nullopt, true);
    if (settings.sslCertPath) {
        logMessage(LOG_INFO, "Using SSL Server certificate at %s", settings.sslCertPath->c_str());
        settings.sslCaPath = store.getProperty("SSLCAFile", std::nullopt, true);
        if (settings.sslCaPath)
            logMessage(LOG_INFO, "Using SSL CA at %s", settings.sslCaPath->c_str());
        settings.sslCrlPath = store.getProperty("SSLCRLFile", std::nullopt, true);
        if (settings.sslCrlPath)
            logMessage(LOG_INFO, "Using SSL CRL's at %s", settings.sslCrlPath->c_str());
        if (store.getProperty("SSLUseClientCerts", "0", true) == "1") {
            logMessage(LOG_INFO, "Clients are required to use SSL Client certificates");
            // Without a CA no client certificate can pass its check.
            if (!settings.sslCaPath)
                logMessage(LOG_WARNING,
                           "Warning: SSLUseClientCerts is 1 but SSLCAFile is not set, so every client will be refused");
        }
    }
}

// Appends, under the list's lock, listener, reverse connector and relay in that order, all TLS
// variants when tls is true, then calls create on each entry.
void buildServices(bool tls)
{
    serviceList().withLock([&](auto& services) {
        if (tls)
            services.push_back(std::make_unique<TlsListenerService>());
        else
            services.push_back(std::make_unique<TcpListenerService>());
        services.push_back(std::make_unique<ReverseConnectorService>(tls));
        services.push_back(makeRelayPlace(tls));
        for (auto& service : services)
            service->create();
    });
}

void registerWithDnsSd()
{
    // Defaults to on; any value other than "1" turns registration off for this start.
    dnsSdActive = propertyStore().getProperty("UseAVAHI", "1", true) == "1";
    if (!dnsSdActive)
        return;
    // Reads the settings published at initialisation, so the choice matches the services built
    // then.
    const bool tls = networkSettings().sslCertPath.has_value();
    std::string instanceName = propertyStore().getProperty("DNSFriendlyName", "Tallisk USB Sharing", true).value_or("");
    if (tls)
        instanceName += " (SSL)";
    if (instanceName.size() > kInstanceNameLimit)
        instanceName.resize(kInstanceNameLimit);
    std::string serviceType = propertyStore().getProperty("MDNSServiceName", "_tlusb._tcp", true).value_or("");
    if (tls)
        serviceType = "_ssl" + serviceType;
    if (serviceType.size() > kServiceTypeLimit)
        serviceType.resize(kServiceTypeLimit);
    // Advertises the port the listener actually bound in this start, including one the system
    // chose when the configured port is 0.
    registerDnsSdService(instanceName, serviceType, static_cast<std::uint16_t>(listeningPort),
                         serverSerial().value_or(""));
}

// Reads the front of the list under its lock and releases the lock before returning, so the
// removal that follows runs without holding it. Returns empty once no connection remains.
std::optional<std::uint16_t> firstConnectionId()
{
    return connectionList().withLock([](auto& connections) -> std::optional<std::uint16_t> {
        if (connections.empty())
            return std::nullopt;
        return connections.front()->id;
    });
}

} // namespace

// Takes effect only at the next initNetworkServer, when buildServices reads it.
void setRelayServiceFactory(RelayServiceFactory factory)
{
    relayServiceFactory = factory;
}

WorkQueue<Service>& serviceList()
{
    static WorkQueue<Service> services;
    return services;
}

// The settings are built locally and published only at the end; services read them later, at their
// init during startServer. The serial and the USB host are checked before anything installs
// handlers or starts bind processing.
void initNetworkServer()
{
    setServerState(kServerStarting);
    // The DNS-SD library would otherwise print a banner on every start.
    setenv("AVAHI_COMPAT_NOWARN", "1", 0);

    NetworkSettings settings;
    readTlsSettings(settings);
    readServerSerial();
    const auto serial = serverSerial();
    // An absent serial and an empty one both fail the initialisation.
    if (!serial || serial->empty()) {
        failInitialisation("Failed to load serial number");
        return;
    }
    settings.remoteAdminEnabled = flagSet("RemoteAdmin");
    settings.hideClientInfo = flagSet("HideClientInfo");
    settings.isoZeroCopy = flagSet("EnableIsoZeroCopy");
    settings.bulkIntZeroCopy = flagSet("EnableBulkIntZeroCopy");
    std::string usbError;
    if (!openUsbHost(usbError)) {
        failInitialisation(("Failed to open the USB host: " + usbError).c_str());
        return;
    }
    installNetworkClientPort();
    loadDeviceNicknames();
    fillMessageHandlers();
    loadClientIdMap();
    if (!startBindUnbindProcessing()) {
        failInitialisation("Failed to initialize NetworkServer");
        return;
    }
    buildServices(settings.sslCertPath.has_value());
    // The default of 9 seconds matches the struct's own default.
    settings.pingTimeout = propertyStore().getNumberProperty("PingTimeout", 9);
    settings.traceMsgs = flagSet("TraceMsgs");
    setNetworkSettings(std::move(settings));
    // Only a complete initialisation reaches this state, one of the two from which startServer
    // acts.
    setServerState(kServerInitializing);
}

// In any other state nothing changes, and the result says whether the server already runs: a
// second call while running returns true, and a call in the error state returns false.
bool startServer()
{
    const std::uint32_t state = serverState();
    if (state != kServerInitializing && state != kServerStopped)
        return state == kServerRunning;
    setAskSudoHook(nullptr);
    if (!startDeviceManager()) {
        logMessage(LOG_ERR, "Error starting server");
        setServerState(kServerError);
        return false;
    }
    stopCompetingDaemons();

    // Every init runs before any start. The first failure ends the loop, so later services are
    // never inited, which is why the next pass calls cleanup on all of them.
    const bool initialised = serviceList().withLock([](auto& services) {
        for (auto& service : services) {
            if (!service->init(&listeningPort))
                return false;
        }
        return true;
    });
    // A service may hand over a client as soon as it starts (one waiting
    // in the listen backlog, the reverse connector's first dial), so the
    // server admits clients from before the first start.
    if (initialised)
        setAcceptingConnections(true);
    serviceList().withLock([&](auto& services) {
        for (auto& service : services) {
            if (initialised)
                service->start();
            else
                service->cleanup();
        }
    });
    // Stops the device manager started above, so nothing of this attempt keeps running. The error
    // state then keeps later startServer calls from acting.
    if (!initialised) {
        logMessage(LOG_ERR, "Error starting server");
        stopDeviceManager();
        setServerState(kServerError);
        return false;
    }
    registerWithDnsSd();
    startUsbNotifications();
    setServerState(kServerRunning);
    // Reports the state as read after setting it.
    return serverState() == kServerRunning;
}

void stopServer()
{
    if (serverState() != kServerRunning)
        return;
    // A power cycle that waits holds up the DeviceManager thread, and with
    // it the notification thread and every removal: its port goes on again
    // at once.
    endPortPowerWaits();
    stopUsbNotifications();
    if (dnsSdActive)
        withdrawDnsSdService();
    // No client may slip in behind the removals while the listeners still
    // run; oldest first, each removal finished before the next begins.
    setAcceptingConnections(false);
    // Each pass reads the front again, because every removal changes the list; the loop ends when
    // it is empty.
    while (const auto id = firstConnectionId())
        requestRemoveConnection(*id, "server shutdown");
    // The listeners stop only after every connection is gone; new clients were already refused
    // above.
    serviceList().withLock([](auto& services) {
        for (auto& service : services)
            service->stop(true);
    });
    stopDeviceManager();
    setServerState(kServerStopped);
}

// Ends bind processing and joins the request threads before any service goes. Then each service is
// stopped and destroyed, the list is cleared, settings and serial are reset, and the USB host is
// closed.
void teardownNetworkServer()
{
    clearClientIdMap();
    stopBindUnbindProcessing();
    joinRequestThreads();
    // Each service is stopped by its owner, here, before it goes; stopping
    // one that is not running does nothing.
    serviceList().withLock([](auto& services) {
        for (auto& service : services) {
            service->stop(true);
            service->destroy();
        }
    });
    serviceList().clear();
    setNetworkSettings({});
    setServerSerial(std::nullopt);
    clearDeviceNicknames();
    closeUsbHost();
}
