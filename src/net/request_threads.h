// The requests whose hook command runs without a time-out (a server rename,
// a nickname change) are carried out off the connection's dispatch thread,
// which must not wait for them, by a few request threads of their own.
//
// At most kRequestThreads requests run at once, so a flood of requests, or
// hook commands that hang, cost a fixed number of threads. A request that
// comes while every request thread is busy waits its turn, without holding
// up its dispatch thread: the waiting requests are served connection by
// connection in turn, each connection's in its own order. Up to
// kWaitingRequests may wait; one more is refused with a log line, and its
// client sees what a silent refusal by the hook command shows (no change,
// no answer). The threads start as they are needed and end at
// joinRequestThreads, at the network server's teardown; requests still
// waiting then are dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

constexpr std::size_t kRequestThreads = 4;
constexpr std::size_t kWaitingRequests = 64;

// Queues body() for a request thread. `what` names the request in the log
// line of a refusal. Returns false when refused: too many waiting, or no
// request thread running and none could be started. Blocks: no.
bool runRequest(std::uint16_t connectionId, const char* what, std::function<void()> body);
void joinRequestThreads();
