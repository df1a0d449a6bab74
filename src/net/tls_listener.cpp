#include "net/tls_listener.h"

#include "net/tls_transport.h"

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
