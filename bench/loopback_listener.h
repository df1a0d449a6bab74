// The raw TCP peers the benchmarks compare the server with: one connection
// on 127.0.0.1 at a port the system picks, served on a thread of its own.
// Also what every benchmark shares: the namespace, the verdict, the bus.
#pragma once

#include "support/isolation.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstdint>
#include <functional>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

class LoopbackPeer {
public:
    // serve(fd) runs for the one connection accepted (TCP_NODELAY set); the
    // connection is closed when it returns.
    explicit LoopbackPeer(std::function<void(int fd)> serve)
    {
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        listen(listener_, 1);
        socklen_t length = sizeof address;
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this, serve = std::move(serve)] {
            const int fd = accept(listener_, nullptr, nullptr);
            const int on = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            serve(fd);
            close(fd);
        });
    }
    ~LoopbackPeer()
    {
        thread_.join();
        close(listener_);
    }
    LoopbackPeer(const LoopbackPeer&) = delete;
    LoopbackPeer& operator=(const LoopbackPeer&) = delete;

    std::uint16_t port() const { return port_; }

private:
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

// Benchmarks run as root (the server runs headless only as root) in a
// private network namespace; false (reported) when that cannot be had.
inline bool enterBenchmarkNamespace()
{
    if (geteuid() != 0) {
        std::fprintf(stderr, "run as root (the server runs headless only as root)\n");
        return false;
    }
    return isolateNetwork();
}

// How a benchmark line reports its target.
inline const char* verdict(bool met)
{
    return met ? "met" : "MISSED";
}

// A bus file of one loopback device at 0x14100000 (address 336592896).
inline const char* kOneLoopbackBus =
    R"({"devices": [{"locationID": "0x14100000", "vendorId": "0x1209", "productId": "0x7002", )"
    R"("bcdDevice": "0x0100", "speed": "high", "product": "Loopback Board", "model": "loopback"}]})";
