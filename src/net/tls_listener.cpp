#include "net/tls_listener.h"

#include "foundation/log.h"
#include "net/tls_transport.h"

#include <mbedtls/net_sockets.h>

#include <cstdlib>
#include <cstring>
#include <netdb.h>

TlsListenerService::TlsListenerService()
    : TcpListenerService(
          "TCP SSL Service",
          [this](int socket) -> std::unique_ptr<Transport> {
              return std::make_unique<TlsTransport>(socket, config_, TlsTransport::Origin::Accepted);
          },
          kTlsPort)
{
}

bool TlsListenerService::init(std::uint32_t* port)
{
    config_ = TlsServerConfig::load(networkSettings());
    return config_ && TcpListenerService::init(port);
}

void TlsListenerService::cleanup()
{
    TcpListenerService::cleanup();
    config_.reset();
}

void TlsListenerService::logUnresolved(int, const char*, const char*)
{
    // Silent: the start fails with "Error starting server" alone.
}

bool TlsListenerService::candidateUsable(const addrinfo& candidate)
{
    // The TLS library's listening code takes an address only as numeric
    // host and port texts, so a candidate that has none is passed over, as
    // it would be there. The number is the resolver's, and so is the text:
    // the TLS library's text for that number would name one of its own
    // errors.
    char host[1025];
    char port[32];
    const int named = getnameinfo(candidate.ai_addr, candidate.ai_addrlen, host, sizeof host, port, sizeof port,
                                  NI_NUMERICHOST | NI_NUMERICSERV);
    if (named == 0)
        return true;
    logMessage(LOG_ERR, "Error -0x%04x calling getnameinfo for ssl, %s", static_cast<unsigned>(std::abs(named)),
               gai_strerror(named));
    return false;
}

void TlsListenerService::logListenFailure(ListenStep step, int)
{
    // The TLS library reports only which kind of step failed, not errno.
    int error = MBEDTLS_ERR_NET_SOCKET_FAILED;
    if (step == ListenStep::Bind)
        error = MBEDTLS_ERR_NET_BIND_FAILED;
    else if (step == ListenStep::Listen)
        error = MBEDTLS_ERR_NET_LISTEN_FAILED;
    logMessage(LOG_ERR, "Error -0x%04x calling mbedtls_net_bind for ssl, %s", static_cast<unsigned>(-error),
               tlsErrorText(error).c_str());
}

void TlsListenerService::logAcceptFailure(int)
{
    constexpr int error = MBEDTLS_ERR_NET_ACCEPT_FAILED;
    logMessage(LOG_ERR, "Error 0x%04x accepting a new SSL socket, %s", static_cast<unsigned>(-error),
               tlsErrorText(error).c_str());
}

void TlsListenerService::logSelectFailure(int error)
{
    logMessage(LOG_ERR, "Error %d selecting server SSL socket, %s", error, std::strerror(error));
}
