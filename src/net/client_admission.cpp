/*
 * Moves accepted client streams onto the connection list. admit sets no-delay and tries prepare
 * without waiting; a stream that comes back ready or refused goes straight to handOn. A stream
 * that must wait gets a Pending node in pending_ and a thread running prepareThread until
 * kPrepareTimeLimit passes. That thread then lists or closes the client through handOn and marks
 * its node finished. admit reaps finished nodes on each call, and stop shuts down the transports
 * still held and joins every thread.
 */
#include "net/client_admission.h"

#include "foundation/log.h"
#include "foundation/thread_start.h"
#include "net/connection.h"

#include <cerrno>
#include <cstring>

namespace {

using Readiness = Transport::Readiness;

// Lists a ready client, or refuses it.
void handOn(std::unique_ptr<Transport> transport, const sockaddr_storage& peer, Readiness readiness)
{
    // A stream still waiting at the deadline is logged with its peer, then closed like a refused
    // one.
    if (readiness == Readiness::Waiting)
        logMessage(LOG_INFO, "Refusing %s: it did not set up its connection within %lld seconds",
                   addressToString(reinterpret_cast<const sockaddr*>(&peer)).c_str(),
                   static_cast<long long>(kPrepareTimeLimit.count()));
    // Only a ready stream that addConnection accepts returns here; a refused, timed-out or
    // turned-down stream is shut down and closed below.
    if (readiness == Readiness::Ready && addConnection(transport, reinterpret_cast<const sockaddr*>(&peer)))
        return;
    transport->shutdown();
    transport->close();
}

} // namespace

ClientAdmission::~ClientAdmission()
{
    stop();
}

void ClientAdmission::admit(std::unique_ptr<Transport> transport, const sockaddr_storage& peer)
{
    reapFinished();
    if (transport->setNoDelay() != 0) {
        logMessage(LOG_ERR, "Error %d setting NODELAY for client, %s", errno, std::strerror(errno));
        handOn(std::move(transport), peer, Readiness::Refused);
        return;
    }
    // A deadline already past: only what needs no waiting for the peer.
    const Readiness readiness = transport->prepare(Transport::Clock::time_point::min());
    if (readiness != Readiness::Waiting) {
        handOn(std::move(transport), peer, readiness);
        return;
    }

    const auto deadline = Transport::Clock::now() + kPrepareTimeLimit;
    std::lock_guard lock(mutex_);
    Pending& pending = pending_.emplace_back();
    pending.transport = std::move(transport);
    pending.peer = peer;
    // The thread starts while mutex_ is held, so its first lock waits until the node is filled in.
    // &pending stays valid because list nodes do not move.
    if (const int error =
            tryStartThread(pending.thread, [this, &pending, deadline] { prepareThread(pending, deadline); })) {
        logThreadFailure("the thread of a new client", error);
        // If the thread cannot start, the node is removed and its stream closed.
        std::unique_ptr<Transport> refused = std::move(pending.transport);
        pending_.pop_back();
        refused->shutdown();
        refused->close();
    }
}

void ClientAdmission::prepareThread(Pending& pending, Transport::Clock::time_point deadline)
{
    Transport* transport = nullptr;
    {
        std::lock_guard lock(mutex_);
        transport = pending.transport.get();
    }
    // The transport stays in pending_ while it gets ready, where stop() can
    // shut it down.
    Readiness readiness = Readiness::Waiting;
    // prepare is called again until it stops waiting or the deadline passes.
    while (readiness == Readiness::Waiting && Transport::Clock::now() < deadline)
        readiness = transport->prepare(deadline);
    std::unique_ptr<Transport> owned;
    {
        std::lock_guard lock(mutex_);
        // Once the transport is taken out, anyPending skips this client.
        owned = std::move(pending.transport);
    }
    handOn(std::move(owned), pending.peer, readiness);
    std::lock_guard lock(mutex_);
    // Set last, so reapFinished joins the thread only after the client has been handed on.
    pending.finished = true;
}

void ClientAdmission::reapFinished()
{
    std::list<Pending> finished;
    {
        std::lock_guard lock(mutex_);
        // Finished nodes are spliced out under the lock and joined after it is released, so joins
        // do not hold up admit or anyPending.
        for (auto it = pending_.begin(); it != pending_.end();) {
            const auto next = std::next(it);
            if (it->finished)
                finished.splice(finished.end(), pending_, it);
            it = next;
        }
    }
    for (Pending& pending : finished)
        pending.thread.join();
}

bool ClientAdmission::anyPending(const std::function<bool(const sockaddr_storage&)>& matches)
{
    std::lock_guard lock(mutex_);
    for (const Pending& pending : pending_) {
        if (pending.transport && matches(pending.peer))
            return true;
    }
    return false;
}

void ClientAdmission::stop()
{
    std::list<Pending> stopping;
    {
        std::lock_guard lock(mutex_);
        for (Pending& pending : pending_) {
            if (pending.transport)
                pending.transport->shutdown();
        }
        stopping.swap(pending_);
    }
    // A thread sets its own node's flag under the lock, wherever the node
    // is listed now.
    for (Pending& pending : stopping)
        pending.thread.join();
}
