// The simulated bus's control socket: a Unix-domain stream socket on which
// other processes (tests, an operator with socat) send one command per line
// and read one answer line back ("ok" or "error <reason>").
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

namespace usbsim {

class ControlSocket {
public:
    using Handler = std::function<std::string(std::string_view line)>;

    // Listens on path (a stale socket file there is replaced; any other file
    // is a fault) and answers each line with handler, on a thread of its own.
    // Null with error set when the socket cannot be made.
    static std::unique_ptr<ControlSocket> open(const std::string& path, Handler handler, std::string& error);

    // Stops answering, closes every connection and removes the socket file.
    ~ControlSocket();
    ControlSocket(const ControlSocket&) = delete;
    ControlSocket& operator=(const ControlSocket&) = delete;

private:
    ControlSocket(std::string path, int listener, int wakeRead, int wakeWrite, Handler handler);
    void serve();

    const std::string path_;
    const int listener_;
    const int wakeRead_;   // the thread stops when this becomes readable
    const int wakeWrite_;
    const Handler handler_;
    std::thread thread_;
};

} // namespace usbsim
