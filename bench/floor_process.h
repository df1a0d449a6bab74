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
#include "foundation/freed_memory.h"
#include "tls_floor.h"
#include "support/process.h"
#include "support/temp_dir.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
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
        // Its first line: "port <number>".
        std::string said;
        waitUntil([&] {
            const std::string out = process_->out();
            if (const std::size_t end = out.find('\n'); end != std::string::npos && out.starts_with("port "))
                said = out.substr(5, end - 5);
            return !said.empty() || process_->wait(0);
        });
        port_ = static_cast<std::uint16_t>(std::strtoul(said.c_str(), nullptr, 10));
        if (port_ == 0)
            throw std::runtime_error("the floor did not start: " + process_->err());
    }

    std::uint16_t port() const { return port_; }

private:
    std::unique_ptr<Process> process_;
    std::uint16_t port_ = 0;
};

// The floor's own process: argv = {program, "--floor", limit[, file]}.
// Runs until it is ended; 1 when it cannot listen or accept.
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
        if (fd < 0 && (errno == EINTR || errno == ECONNABORTED))
            continue;
        if (fd < 0) {
            std::perror("floor: accept");
            return 1;
        }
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

// The main of a benchmark program with floors: serves as a floor when
// started as one; otherwise runs its rows, as root in a private network
// namespace. 0 when every target was met, 1 when one was missed or a step
// failed (a floor that did not start among them), 2 when it cannot run.
inline int benchmarkMain(int argc, char** argv, bool (*runRows)())
{
    // As the server does: the floors and the raw peers then pay no more for
    // their buffers than the server does for its own.
    keepFreedMemory();
    if (argc > 2 && std::string(argv[1]) == "--floor")
        return runFloorProcess(argc, argv);
    if (!enterBenchmarkNamespace())
        return 2;
    try {
        return runRows() ? 0 : 1;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
}
