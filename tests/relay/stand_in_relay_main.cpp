// The stand-in relay host as a program, for trying the server by hand:
//   stand_in_relay [--address A] [--refuse-all] [--refuse N] [--short-hello]
//                  [--wrong-type] [--silent] [--ignore-keepalives]
// prints its port, then one line per datagram received, until SIGTERM or
// SIGINT.
#include "stand_in_relay.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

// Set by the signal handler and polled by the main loop; volatile sig_atomic_t is the type a
// handler may safely write.
volatile std::sig_atomic_t ended = 0;

void end(int)
{
    ended = 1;
}

} // namespace

int main(int argc, char** argv)
{
    std::string address = "127.0.0.1";
    // Only the address is taken in this pass, since the relay binds its socket in its constructor,
    // before the faults are set.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--address") == 0 && i + 1 < argc)
            address = argv[++i];
    }
    StandInRelay relay(address);
    StandInFaults& faults = relay.faults();
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--refuse-all")
            faults.refuseAll = true;
        else if (option == "--refuse" && i + 1 < argc)
            faults.refuseNext = std::atoi(argv[++i]);
        else if (option == "--short-hello")
            faults.shortHelloReply = true;
        else if (option == "--wrong-type")
            faults.wrongHelloType = true;
        else if (option == "--silent")
            faults.silent = true;
        else if (option == "--ignore-keepalives")
            faults.ignoreKeepAlives = true;
    }
    std::signal(SIGTERM, end);
    std::signal(SIGINT, end);
    std::printf("port %u\n", relay.port());
    std::fflush(stdout);
    // shown counts the records already printed; each poll copies the whole record and prints only
    // the entries past it.
    std::size_t shown = 0;
    const auto start = std::chrono::steady_clock::now();
    while (!ended) {
        const auto received = relay.received();
        for (; shown < received.size(); ++shown) {
            const auto& r = received[shown];
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(r.at - start).count();
            // Only registrations get a suffix: a nonzero status prints "registered", zero prints
            // "refused".
            std::printf("%lld %s size %zu type %u%s\n", static_cast<long long>(ms), endpointText(r.from).c_str(), r.size,
                        r.type, r.registration ? (r.status ? " registered" : " refused") : "");
        }
        std::fflush(stdout);
        // The loop polls every 100 ms, so a signal ends it within about that time, and the relay's
        // destructor runs on return.
        usleep(100 * 1000);
    }
    return 0;
}
