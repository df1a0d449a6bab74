// The reverse connectors ("TCP Reverse Service", "TCP SSL Reverse
// Service"): the server connects out to clients that listen for it, listed
// in ReverseClients (SSLReverseClients over TLS), and hands each new stream
// to its admission exactly as a listener hands an accepted one; over TLS
// the server is the TLS server and the client speaks first.
//
// Every ReverseClientsRetryPeriod seconds the thread reads the list afresh
// from the configuration store (so run-time edits apply at the next pass)
// and dials every item that has no connection yet, giving each address 4
// seconds to answer. A stop ends a pass at once, also while a name is still
// being looked up.
#pragma once

#include "net/client_admission.h"
#include "net/host_lookup.h"
#include "net/service.h"
#include "net/tls_config.h"

#include <memory>
#include <string>
#include <string_view>
#include <netdb.h>
#include <sys/socket.h>
#include <vector>

struct ReverseClient {
    std::string host;
    std::string port;
};

// The items of a list: separated by ",", empty items skipped; host and port
// split at the last ":" (a bare IPv6 address therefore needs its port), the
// default port for an item without ":".
std::vector<ReverseClient> parseReverseClients(std::string_view list, std::string_view defaultPort);

// Whether two socket addresses are the same address and port.
bool sameEndpoint(const sockaddr_storage& a, const sockaddr_storage& b);

class ReverseConnectorService : public Service {
public:
    explicit ReverseConnectorService(bool tls);
    ~ReverseConnectorService() override;

    // Over TLS, loads the TLS material; opens nothing.
    bool init(std::uint32_t* port) override;
    void start() override;
    // Also refuses every client whose handshake is still running; does not
    // wait for a name lookup under way (see net/host_lookup.h).
    void stop(bool shuttingDown) override;
    void cleanup() override;

private:
    void connectThread();
    void connectPass();
    void connectItem(const ReverseClient& item);
    // A socket connected to the address, or -1 (not answering within the
    // time, refused, or the service stopping).
    int dial(const ResolvedAddress& address);
    bool alreadyConnected(const sockaddr_storage& address);
    // Sleeps whole seconds; false when woken for the stop.
    bool pause(int seconds);
    void wake() override;

    const bool tls_;
    std::shared_ptr<const TlsServerConfig> config_;  // set by init, read by the thread it starts
    ClientAdmission admission_;
    HostResolver resolver_;  // cancelled by a stop's wake, reset at the next start
    int wakeFd_;  // readable from a stop's wake until the next start
};
