// The plain TCP listener ("TCP Service"): listens on TCPPort at
// NetworkInterface (every interface when unset) and hands each accepted
// client to its ClientAdmission, which lists it through addConnection.
#pragma once

#include "net/client_admission.h"
#include "net/service.h"
#include "net/transport.h"

#include <functional>
#include <memory>

// Where a listener listens and how it names itself in the log.
struct ListenerPort {
    const char* key;            // the port setting
    std::int32_t defaultPort;
    const char* label;          // "TCP" or "TCP SSL", as in "Listening on ... at TCP port ..."
    bool alwaysPreferIpv6;      // the first IPv6 candidate even without -i
};

inline constexpr ListenerPort kTcpPort{"TCPPort", 7575, "TCP", false};

class TcpListenerService : public Service {
public:
    // Makes the transport of an accepted socket; a plain TCP stream unless
    // the listener speaks something on top (TLS, or a test's double).
    using TransportMaker = std::function<std::unique_ptr<Transport>(int socket)>;

    TcpListenerService();
    TcpListenerService(std::string name, TransportMaker makeTransport, ListenerPort port = kTcpPort);
    ~TcpListenerService() override;

    bool init(std::uint32_t* port) override;
    void start() override;
    // Also refuses every client whose stream is still being readied.
    void stop(bool shuttingDown) override;
    // After a failed start: the socket of a successful init is closed again.
    void cleanup() override;

private:
    void acceptThread();
    void wake() override;
    void closeListeningSocket();

    TransportMaker makeTransport_;
    const ListenerPort port_;
    ClientAdmission admission_;
    int listeningSocket_ = -1;  // owned by the accept thread once started
    int wakePipe_[2] = {-1, -1};
};
