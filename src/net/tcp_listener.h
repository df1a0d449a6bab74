// The plain TCP listener ("TCP Service"): listens on TCPPort at
// NetworkInterface (every interface when unset) and hands each accepted
// client to addConnection.
#pragma once

#include "net/service.h"

class TcpListenerService : public Service {
public:
    TcpListenerService() : Service("TCP Service") {}
    ~TcpListenerService() override;

    bool init(std::uint32_t* port) override;
    void start() override;
    // After a failed start: the socket of a successful init is closed again.
    void cleanup() override;

private:
    void acceptThread();
    void wake() override;
    void closeListeningSocket();

    int listeningSocket_ = -1;  // owned by the accept thread once started
    int wakePipe_[2] = {-1, -1};
};
