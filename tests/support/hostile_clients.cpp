/*
 * Helpers that measure, through a running server, what misbehaving clients cost the others: the
 * resident memory of a process, how often a text shows in the server's log, and how long one bind
 * round takes. bindThroughResetBurst combines the last two. It resets a batch of clients at once,
 * then repeats timed bind rounds with one live client while polling the log for their time-out
 * removals. It stops when every reset client is removed, when a round goes unanswered, or when the
 * limit passes.
 */
#include "support/hostile_clients.h"

#include "net/layout_devices.h"

#include <fstream>
#include <memory>
#include <vector>

using Clock = std::chrono::steady_clock;

// The status line reads like "VmRSS:   12345 kB": substr(6) leaves "   12345 kB", and stol skips
// the spaces and stops at the next one, giving 12345. The result is -1 when the file cannot be
// opened or has no such line.
long residentKiB(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    }
    return -1;
}

int countInLog(const ServerProcess& server, const std::string& text)
{
    const std::string log = server.log();
    int count = 0;
    // Each search resumes after the end of the last match, so overlapping matches count once: "aa"
    // in "aaa" counts 1.
    for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size()))
        ++count;
    return count;
}

std::optional<std::chrono::milliseconds> timeBindAndUnbind(ProtocolClient& client, std::uint32_t address,
                                                           std::chrono::milliseconds limit)
{
    // The keep-alive goes out before the clock starts, so it is not part of the measured wait.
    auto keepAlive = Message::create(MSG_KEEPALIVE, 0);
    client.send(*keepAlive);
    const auto start = Clock::now();
    client.send(*layout::encodeBindDevice(address));
    // The limit applies to each wait on its own, so a whole round can take up to twice the limit.
    if (!client.receiveType(MSG_BIND_RESULT, limit))
        return std::nullopt;
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    client.send(*layout::encodeUnbindDevice(address));
    if (!client.receiveType(MSG_DEVICE_UNBOUND, limit))
        return std::nullopt;
    return waited;
}

ResetBurst bindThroughResetBurst(const ServerProcess& server, std::uint32_t address, int count,
                                 std::chrono::seconds limit)
{
    ResetBurst burst;
    std::vector<std::unique_ptr<ProtocolClient>> doomed;
    for (int i = 0; i < count; ++i) {
        doomed.push_back(std::make_unique<ProtocolClient>("127.0.0.1", server.port()));
        doomed.back()->sayHello("doomed-" + std::to_string(i));
    }
    // Connected last, so that a slow start cannot time it out before it binds.
    ProtocolClient binder("127.0.0.1", server.port());
    binder.sayHello("binder");
    // Each client is reset only after the binder has said hello, so the resets come as one burst.
    for (auto& client : doomed)
        client->abort();

    const std::string removed = "successfully removed (reason:timeout)";
    const auto deadline = Clock::now() + limit;
    std::optional<Clock::time_point> firstRemoval;
    while (Clock::now() < deadline) {
        // The count covers every removal line in the log since the server started, not only those
        // from this burst.
        const int removals = countInLog(server, removed);
        // This marks when a poll first saw a removal, not when the server logged it. The span is
        // therefore as coarse as one bind round.
        if (removals > 0 && !firstRemoval)
            firstRemoval = Clock::now();
        if (removals >= count) {
            burst.allRemoved = true;
            burst.removalSpan = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - *firstRemoval);
            break;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        // The wait gets the time left to the deadline, but at least 1 ms, so a deadline that has
        // just passed never gives a zero or negative limit.
        const auto waited = timeBindAndUnbind(binder, address, std::max(left, std::chrono::milliseconds(1)));
        if (!waited) {
            // A round that fails ends the loop, and allRemoved stays false.
            burst.everyBindAnswered = false;
            break;
        }
        ++burst.binds;
        burst.longestBind = std::max(burst.longestBind, *waited);
    }
    return burst;
}
