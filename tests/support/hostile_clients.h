// What clients that misbehave cost the others, measured through the real
// server: clients that reset their streams at once while another client
// binds, for the end-to-end tests and the benchmarks alike.
#pragma once

#include "support/protocol_client.h"
#include "support/server_process.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>

// The process's resident memory in KiB, or -1 when it cannot be read.
long residentKiB(pid_t pid);

// How often text occurs in the server's log.
int countInLog(const ServerProcess& server, const std::string& text);

// Sends a keep-alive, binds the device, waits for the bind's answer, then
// unbinds it and waits for the unbind's notice. How long the bind's answer
// took, or nothing when it or the notice did not come within `limit`.
std::optional<std::chrono::milliseconds> timeBindAndUnbind(ProtocolClient& client, std::uint32_t address,
                                                           std::chrono::milliseconds limit);

struct ResetBurst {
    int binds = 0;                               // bind and unbind rounds the binding client made
    std::chrono::milliseconds longestBind{0};    // the longest a bind waited for its answer
    bool everyBindAnswered = true;
    bool allRemoved = false;                     // the server logged every reset client's removal
    std::chrono::milliseconds removalSpan{0};    // from the first such removal to the last
};

// Connects `count` clients (each says hello), resets them all at once, and
// from then on binds and unbinds the device with a client of its own (kept
// alive) until the server has removed every reset client by its time-out,
// or `limit` has passed. The server runs with AutoAttachToKernel=0 and a
// short PingTimeout, and nobody else has been removed for a time-out.
ResetBurst bindThroughResetBurst(const ServerProcess& server, std::uint32_t address, int count,
                                 std::chrono::seconds limit);
