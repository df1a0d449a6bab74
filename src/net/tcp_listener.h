// The plain TCP listener ("TCP Service"): listens on TCPPort at
// NetworkInterface (every interface when unset) and hands each accepted
// client to its ClientAdmission, which lists it through addConnection.
#pragma once

#include "net/client_admission.h"
#include "net/service.h"
#include "net/transport.h"

#include <functional>
#include <memory>

struct addrinfo;

// Where a listener listens and how it names itself in the log.
struct ListenerPort {
    const char* key;            // the port setting
    std::int32_t defaultPort;
    const char* label;          // "TCP" or "TCP SSL", as in "Listening on ... at TCP port ..."
    bool alwaysPreferIpv6;      // the first IPv6 candidate even without -i
};

// The steps of opening a listening socket on one resolved address.
enum class ListenStep { Socket, DualStack, ReuseAddress, Bind, Listen };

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

protected:
    // The listener's failures as its log shows them. The plain listener
    // names the failing system call with errno; the TLS listener words
    // them as its TLS library does and stays silent where that library is.
    virtual void logUnresolved(int resolverError, const char* node, const char* port);
    // Whether the candidate may be tried; the plain listener tries them all.
    virtual bool candidateUsable(const addrinfo& candidate);
    virtual void logListenFailure(ListenStep step, int error);
    virtual void logAcceptFailure(int error);
    virtual void logSelectFailure(int error);

    // Writes the wake byte; protected so a test can hold it back.
    void wake() override;

private:
    void acceptThread();
    void closeListeningSocket();

    TransportMaker makeTransport_;
    const ListenerPort port_;
    ClientAdmission admission_;
    int listeningSocket_ = -1;  // owned by the accept thread once started
    int wakePipe_[2] = {-1, -1};
};
