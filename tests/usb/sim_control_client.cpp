// Sends command lines to a simulated bus's control socket and prints each
// answer line: sim_control_client <socket path> <line>...
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s <socket path> <line>...\n", argv[0]);
        return 2;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copies at most one byte fewer than sun_path holds, so a longer path is cut short and the
    // zeroed address keeps it terminated.
    std::strncpy(address.sun_path, argv[1], sizeof address.sun_path - 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        std::perror("connect");
        return 1;
    }
    std::string pending;
    for (int i = 2; i < argc; ++i) {
        // Each argument goes out as one newline-terminated command, and exactly one answer line is
        // read before the next is sent.
        const std::string line = std::string(argv[i]) + "\n";
        if (write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
            return 1;
        // Reads until a whole line is buffered; bytes after the first newline stay in pending for
        // the next answer.
        while (pending.find('\n') == std::string::npos) {
            char buffer[512];
            const ssize_t n = read(fd, buffer, sizeof buffer);
            // End of stream or a read error before the answer line is complete exits with status
            // 1.
            if (n <= 0)
                return 1;
            pending.append(buffer, static_cast<std::size_t>(n));
        }
        const std::size_t end = pending.find('\n');
        std::printf("%s\n", pending.substr(0, end).c_str());
        pending.erase(0, end + 1);
    }
    close(fd);
    return 0;
}
