// The way from an accepted stream to a listed connection: setNoDelay, then
// prepare, then addConnection. A stream that is ready at once (plain TCP)
// goes the whole way on the caller's thread, so such clients are listed in
// the order they were accepted, exactly as the accept thread always did. A
// stream that has to wait for its peer (a TLS handshake) is readied on a
// short-lived thread of its own with kPrepareTimeLimit to finish, so one
// silent client holds up neither the accept thread nor anybody else.
#pragma once

#include "net/transport.h"

#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <thread>

class ClientAdmission {
public:
    ClientAdmission() = default;
    ~ClientAdmission();
    ClientAdmission(const ClientAdmission&) = delete;
    ClientAdmission& operator=(const ClientAdmission&) = delete;

    // Takes the client's stream; the client is listed or refused (its
    // transport shut down and closed), now or once its stream is ready.
    // Blocks: only for what the stream can do without waiting for the peer,
    // and, when the client is listed at once, for addConnection.
    void admit(std::unique_ptr<Transport> transport, const sockaddr_storage& peer);

    // Whether a client still being readied has a peer address that matches.
    // Blocks: no.
    bool anyPending(const std::function<bool(const sockaddr_storage&)>& matches);

    // Refuses every client still being readied (the shutdown of its
    // transport ends its prepare) and joins their threads. Blocks: yes, for
    // those threads, each of which may be listing a client that was ready.
    void stop();

private:
    struct Pending {
        std::unique_ptr<Transport> transport;  // until ready or refused; guarded by mutex_
        sockaddr_storage peer{};
        std::thread thread;
        bool finished = false;  // guarded by mutex_
    };

    void prepareThread(Pending& pending, Transport::Clock::time_point deadline);
    // Joins the threads that have finished, so that a long-running listener
    // does not collect them.
    void reapFinished();

    std::mutex mutex_;
    std::list<Pending> pending_;  // guarded by mutex_; a node stays put until its thread is joined
};
