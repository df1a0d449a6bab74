// The floors run in a process of their own, as the server does: a request
// that goes from the client to another process and back pays for the
// switch between the two address spaces at every wake-up, which a peer in
// the client's own process does not (on the test machine a 64 B TLS echo
// took 37 us through a floor in the benchmark's process, 49-56 us through
// the same floor in a process of its own and 51-62 us through the server).
// The benchmark program starts a copy of itself with "--floor": it listens
// on 127.0.0.1 at a port the system picks, says which on its standard
// output, and serves each connection with serveFloor on threads of its own
// until it is ended.
#pragma once

#include "floor_peer.h"
#include "tls_floor.h"
#include "support/process.h"
#include "support/temp_dir.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <regex>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

class FloorProcess {
public:
    // A plain floor with the server's CompressionLimit, or (certificate and
    // key file given) a TLS one. Throws when it does not start.
    explicit FloorProcess(std::int32_t compressionLimit, const std::string& certificateAndKeyFile = {})
    {
        ProcessOptions options;
        options.arguments = {std::filesystem::read_symlink("/proc/self/exe").string(), "--floor",
                             std::to_string(compressionLimit)};
        if (!certificateAndKeyFile.empty())
            options.arguments.push_back(certificateAndKeyFile);
        process_ = std::make_unique<Process>(options);
        const std::regex said("port ([0-9]+)\n");
        std::string out;
        std::smatch match;
        waitUntil([&] {
            out = process_->out();
            return std::regex_search(out, match, said) || process_->wait(0);
        });
        if (match.empty())
            throw std::runtime_error("the floor did not start: " + process_->err());
        port_ = static_cast<std::uint16_t>(std::stoi(match[1]));
    }

    std::uint16_t port() const { return port_; }

private:
    std::unique_ptr<Process> process_;
    std::uint16_t port_ = 0;
};

// The floor's own process: argv = {program, "--floor", limit[, file]}.
// Runs until it is ended; 1 when it cannot listen.
inline int runFloorProcess(int argc, char** argv)
{
    const std::int32_t limit = std::atoi(argv[2]);
    const std::string file = argc > 3 ? argv[3] : "";
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener, 16) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        std::perror("floor: listen");
        return 1;
    }
    std::printf("port %u\n", ntohs(address.sin_port));
    std::fflush(stdout);
    for (;;) {
        const int fd = accept(listener, nullptr, nullptr);
        if (fd < 0)
            continue;
        const int on = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        // Each connection ends with its client; the process with SIGTERM.
        std::thread([fd, limit, file] {
            try {
                if (file.empty()) {
                    SocketFloorStream stream(fd);
                    serveFloor(stream, limit);
                } else {
                    TlsFloorStream stream(fd, file);
                    serveFloor(stream, limit);
                }
            } catch (const std::exception& error) {
                std::fprintf(stderr, "%s\n", error.what());
            }
            close(fd);
        }).detach();
    }
}
