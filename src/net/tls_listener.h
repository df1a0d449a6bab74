// The TLS listener ("TCP SSL Service"): loads the TLS material at every
// start, listens on SSLPort (an IPv6 socket that takes IPv4 clients too,
// whenever the address allows) and hands each accepted client to the
// admission as a TlsTransport, whose handshake runs on the client's own
// admission thread. Its failures are logged in the words of the TLS
// library's own listening code: one line per address that could not be
// bound, none for a name that does not resolve.
#pragma once

#include "net/tcp_listener.h"
#include "net/tls_config.h"

#include <memory>

inline constexpr ListenerPort kTlsPort{"SSLPort", 7574, "TCP SSL", true};

class TlsListenerService : public TcpListenerService {
public:
    TlsListenerService();

    bool init(std::uint32_t* port) override;
    void cleanup() override;

protected:
    void logUnresolved(int resolverError, const char* node, const char* port) override;
    bool candidateUsable(const addrinfo& candidate) override;
    void logListenFailure(ListenStep step, int error) override;
    void logAcceptFailure(int error) override;
    void logSelectFailure(int error) override;

private:
    // Set by init before the accept thread starts; read by that thread only.
    std::shared_ptr<const TlsServerConfig> config_;
};
