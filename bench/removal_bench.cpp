// What clients that vanish cost the others, run as root inside a private
// network namespace: 100 clients reset their streams at once (SO_LINGER 0)
// and are removed by their time-out while another client binds and unbinds
// a loopback device on the simulated bus again and again. The longest a
// bind then waits for its answer (target: under 1 s), and how long a
// SIGTERM right after takes to end the server (target: under 3 s).
#include "loopback_listener.h"
#include "support/hostile_clients.h"
#include "support/server_process.h"

#include <chrono>
#include <cstdio>
#include <sys/resource.h>

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kLoopback = 0x14100000;
constexpr int kResettingClients = 100;

} // namespace

int main()
{
    if (!enterBenchmarkNamespace())
        return 2;
    rlimit files{4096, 4096};
    setrlimit(RLIMIT_NOFILE, &files);

    TempDir dir;
    writeFile(dir / "bus.json", kOneLoopbackBus);
    ServerProcess server({.settings = {{"PingInterval", "1"}, {"PingTimeout", "2"}, {"AutoAttachToKernel", "0"}},
                          .env = {{"TLUSBD_SIM_BUS", dir / "bus.json"}}});
    if (!server.waitForLog("at address 336592896")) {
        std::fprintf(stderr, "the loopback device did not appear\n%s", server.log().c_str());
        return 1;
    }
    const ResetBurst burst = bindThroughResetBurst(server, kLoopback, kResettingClients, std::chrono::seconds(120));
    const auto stopStart = Clock::now();
    const int exitCode = server.stop();
    const double stopSeconds = std::chrono::duration<double>(Clock::now() - stopStart).count();

    const double bindSeconds = std::chrono::duration<double>(burst.longestBind).count();
    const bool bindMet = burst.everyBindAnswered && burst.allRemoved && bindSeconds < 1.0;
    const bool stopMet = exitCode == 0 && stopSeconds < 3.0;
    std::printf("%d clients reset at once, removed by their time-out within %.2f s of each other:\n",
                kResettingClients, std::chrono::duration<double>(burst.removalSpan).count());
    std::printf("  longest bind answer meanwhile: %.3f s over %d binds%s (target < 1 s: %s)\n", bindSeconds,
                burst.binds, burst.everyBindAnswered ? "" : ", one never answered", verdict(bindMet));
    std::printf("  SIGTERM then: exit %d after %.2f s (target < 3 s: %s)\n", exitCode, stopSeconds, verdict(stopMet));
    return bindMet && stopMet ? 0 : 1;
}
