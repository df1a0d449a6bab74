/*
 * Serves the simulated bus's control socket. open checks the path, replaces a stale socket file,
 * binds and listens, makes a wake pipe and starts a thread running serve. serve polls the wake
 * pipe, the listener and every client, collects each client's bytes until a newline, and writes
 * back the handler's answer to each line. A client is closed on end of stream, a receive error, a
 * failed send or an unfinished line over kMaxLine. The destructor writes to the wake pipe so serve
 * returns, joins the thread, then closes the descriptors and removes the socket file, so the
 * handler only ever runs on the serve thread.
 */
#include "usb/sim/control_socket.h"

#include "foundation/log.h"
#include "foundation/thread_start.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace usbsim {
namespace {

// kMaxLine bounds the bytes of one unfinished line, 65536. While kMaxClients connections are open,
// further ones are not accepted.
constexpr std::size_t kMaxLine = 64 * 1024;
constexpr std::size_t kMaxClients = 32;

std::string errorText(const std::string& what, int error)
{
    return what + ": " + std::strerror(error);
}

bool sendAll(int fd, const std::string& text)
{
    // MSG_NOSIGNAL makes a send to a closed peer fail with an error instead of raising SIGPIPE.
    // Partial sends continue from where they stopped, an interrupted send is retried, and an error
    // or zero-byte send gives false.
    std::size_t sent = 0;
    while (sent < text.size()) {
        const ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace

std::unique_ptr<ControlSocket> ControlSocket::open(const std::string& path, Handler handler, std::string& error)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path and its terminating zero must fit sun_path; if sun_path holds 108 bytes, the path
    // can have at most 107.
    if (path.empty() || path.size() >= sizeof address.sun_path) {
        error = path + ": not usable as a socket path (empty or longer than " +
                std::to_string(sizeof address.sun_path - 1) + " bytes)";
        return nullptr;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);

    struct stat existing {};
    // lstat does not follow symbolic links, so a link at the path is refused as not a socket even
    // when it points to one. Only an existing socket file is unlinked before bind.
    if (lstat(path.c_str(), &existing) == 0) {
        if (!S_ISSOCK(existing.st_mode)) {
            error = path + ": exists and is not a socket";
            return nullptr;
        }
        ::unlink(path.c_str());
    }
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0) {
        error = errorText(path + ": socket", errno);
        return nullptr;
    }
    if (::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 8) != 0) {
        error = errorText(path, errno);
        ::close(listener);
        return nullptr;
    }
    int wake[2];
    if (::pipe2(wake, O_CLOEXEC) != 0) {
        error = errorText(path + ": pipe", errno);
        ::close(listener);
        ::unlink(path.c_str());
        return nullptr;
    }
    std::unique_ptr<ControlSocket> socket(new ControlSocket(path, listener, wake[0], wake[1], std::move(handler)));
    // A nonzero result is taken as the error number. Returning null destroys socket, and the
    // destructor still closes the descriptors and removes the file; the thread was never started,
    // so it is not joined.
    if (const int refused = tryStartThread(socket->thread_, [raw = socket.get()] { raw->serve(); })) {
        error = errorText(path + ": thread", refused);
        return nullptr;
    }
    return socket;
}

ControlSocket::ControlSocket(std::string path, int listener, int wakeRead, int wakeWrite, Handler handler)
    : path_(std::move(path)), listener_(listener), wakeRead_(wakeRead), wakeWrite_(wakeWrite),
      handler_(std::move(handler))
{
}

ControlSocket::~ControlSocket()
{
    // One byte is enough because serve stops on any event on the wake pipe. The write is retried
    // only when interrupted. The join comes before the closes, so the thread never polls a
    // descriptor that has already been closed.
    const char stop = 'x';
    while (::write(wakeWrite_, &stop, 1) < 0 && errno == EINTR) {
    }
    if (thread_.joinable())
        thread_.join();
    ::close(listener_);
    ::close(wakeRead_);
    ::close(wakeWrite_);
    ::unlink(path_.c_str());
}

void ControlSocket::serve()
{
    std::map<int, std::string> clients;  // connection -> bytes of an unfinished line
    for (;;) {
        // The poll set is rebuilt on each pass because clients change. Entries 0 and 1 are always
        // the wake pipe and the listener, and clients start at index 2.
        std::vector<pollfd> watched = {{wakeRead_, POLLIN, 0}, {listener_, POLLIN, 0}};
        for (const auto& [fd, partial] : clients)
            watched.push_back({fd, POLLIN, 0});
        if (::poll(watched.data(), watched.size(), -1) < 0) {
            if (errno == EINTR)
                continue;
            logMessage(LOG_ERR, "Simulated bus control socket: poll failed: %s", std::strerror(errno));
            break;
        }
        if (watched[0].revents)
            break;
        if ((watched[1].revents & POLLIN) && clients.size() < kMaxClients) {
            const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client >= 0)
                clients.emplace(client, std::string());
        }
        for (std::size_t i = 2; i < watched.size(); ++i) {
            if (!watched[i].revents)
                continue;
            const int fd = watched[i].fd;
            std::string& partial = clients[fd];
            char buffer[4096];
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            // A receive of zero bytes (the peer closed) or a failed receive drops the client. An
            // interrupted receive keeps it and is retried on the next poll.
            bool keep = n > 0 || (n < 0 && errno == EINTR);
            if (n > 0)
                partial.append(buffer, static_cast<std::size_t>(n));
            // Every complete line in the buffer is answered in order, and the loop stops at the
            // first failed send. The newline is removed here; a trailing CR stays in the line. For
            // example, "busy 1 5\nunpl" gets one answer and keeps "unpl" for later.
            for (std::size_t end; keep && (end = partial.find('\n')) != std::string::npos;) {
                const std::string line = partial.substr(0, end);
                partial.erase(0, end + 1);
                keep = sendAll(fd, handler_(line) + "\n");
            }
            // The check runs only after complete lines are removed, so the limit applies to what
            // is left without a newline.
            if (keep && partial.size() > kMaxLine) {
                sendAll(fd, "error line too long\n");
                keep = false;
            }
            if (!keep) {
                ::close(fd);
                clients.erase(fd);
            }
        }
    }
    // Connections still open when serve stops are closed here, with no answer to any unfinished
    // line.
    for (const auto& [fd, partial] : clients)
        ::close(fd);
}

} // namespace usbsim
