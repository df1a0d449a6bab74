// Threads of one request each (a server rename, a nickname change): their
// hook commands run without a time-out, so the connection's dispatch thread
// hands them off instead of waiting. Each thread is joined once it has
// ended, at the latest by joinRequestThreads at the network server's
// teardown; none outlives the server.
#pragma once

#include <functional>

void startRequestThread(std::function<void()> body);
void joinRequestThreads();
