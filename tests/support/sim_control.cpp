#include "support/sim_control.h"

#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

// Connects to a Unix socket, writes one command line, reads the answer up to its first newline and
// closes the connection.
std::string simCommand(const std::string& socketPath, const std::string& command)
{
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        if (fd >= 0)
            close(fd);
        return "";
    }
    const std::string line = command + "\n";
    [[maybe_unused]] ssize_t sent = send(fd, line.data(), line.size(), MSG_NOSIGNAL);
    std::string answer;
    char c;
    // Reading one byte at a time stops exactly at the newline, which the answer leaves out; if the
    // peer closes first, the answer is whatever arrived.
    while (recv(fd, &c, 1, 0) == 1 && c != '\n')
        answer += c;
    close(fd);
    return answer;
}
