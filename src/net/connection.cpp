#include "net/connection.h"

#include "foundation/byte_order.h"
#include "foundation/clock.h"
#include "foundation/default_init_allocator.h"
#include "foundation/log.h"
#include "foundation/thread_start.h"
#include "foundation/property_store.h"
#include "net/client_hooks.h"
#include "net/dispatch.h"
#include "net/frame_assembler.h"
#include "net/server_settings.h"
#include "usb/device_manager.h"
#include "usb/device_records.h"

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <malloc.h>
#include <vector>

namespace {

std::mutex idCounterMutex;
std::uint16_t idCounter = 0;  // guarded by idCounterMutex

// Guarded by the connection list's lock.
bool acceptingConnections = true;

// Connections and bindings draw their ids from one counter; after a wrap
// it may reach an id that a long-lived client or binding still holds. Both
// lists are looked at one after the other, never one under the other.
bool idInUse(std::uint16_t id)
{
    return withConnection(id, [](Connection&) {}) ||
           bindingsList().withFirst([id](const Binding& b) { return b.bindingId == id; }, [](Binding&) {});
}

std::size_t addressLength(const sockaddr* address)
{
    return address->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
}

// Whether a disconnect is still news: the connection is listed, not
// closing, and the other direction has not reported it yet.
bool firstToSeeDisconnect(std::uint16_t id, bool fromReceiver)
{
    bool news = false;
    withConnection(id, [&](Connection& c) {
        news = !c.closing && !(fromReceiver ? c.transmitFinished : c.receiveFinished);
    });
    return news;
}

// The transport of a connection that is not closing, for use outside the
// list's lock: it lives until the removal has joined the connection's
// threads, so only they may hold on to it.
Transport* transportOf(std::uint16_t id)
{
    Transport* transport = nullptr;
    withConnection(id, [&](Connection& c) {
        if (!c.closing)
            transport = c.transport.get();
    });
    return transport;
}

// Ends a stream that broke the protocol, so its client notices at once. On
// the receive thread; a closing connection's removal shuts it down anyway.
void shutdownTransport(std::uint16_t id)
{
    if (Transport* transport = transportOf(id))
        transport->shutdown();
}

std::shared_ptr<Transmitter> transmitterOf(std::uint16_t id)
{
    std::shared_ptr<Transmitter> transmitter;
    withConnection(id, [&](Connection& c) { transmitter = c.transmitter; });
    return transmitter;
}

std::shared_ptr<ConnectionBudget> budgetOf(std::uint16_t id)
{
    std::shared_ptr<ConnectionBudget> budget;
    withConnection(id, [&](Connection& c) { budget = c.budget; });
    return budget;
}

// The room a request was admitted with (requestAdmission), while its
// dispatch runs on this thread: what its handler charges to the same budget
// is drawn from it rather than charged again.
struct Admission {
    const ConnectionBudget* budget = nullptr;
    std::size_t left = 0;
};
thread_local Admission* currentAdmission = nullptr;

// Makes an admission the current one for as long as it lives.
class AdmissionScope {
public:
    explicit AdmissionScope(Admission& admission) { currentAdmission = &admission; }
    ~AdmissionScope() { currentAdmission = nullptr; }
    AdmissionScope(const AdmissionScope&) = delete;
    AdmissionScope& operator=(const AdmissionScope&) = delete;
};

// Dispatches a received message within the room it was admitted with, then
// gives back the message and whatever of that room its handler left.
void dispatchReceived(std::uint16_t id, const Message& message, ConnectionBudget& budget)
{
    Admission admission{&budget, requestAdmission(message)};
    {
        const AdmissionScope scope(admission);
        dispatchMessage(id, message);
    }
    budget.release(message.heapCost() + admission.left);
}

void txThread(std::uint16_t id)
{
    const std::shared_ptr<Transmitter> transmitter = transmitterOf(id);
    for (;;) {
        const Transmitter::Step step = transmitter->transmitNext();
        if (step == Transmitter::Step::Sent)
            continue;
        if (step == Transmitter::Step::PeerClosed && firstToSeeDisconnect(id, false))
            logMessage(LOG_INFO, "Connection %d remotely disconnected gracefully (tx)", id);
        break;
    }
    withConnection(id, [](Connection& c) { c.transmitFinished = true; });
}

void receiveMessages(std::uint16_t id);

void rxThread(std::uint16_t id)
{
    try {
        receiveMessages(id);
    } catch (const std::bad_alloc&) {
        // Out of memory for one client's message: that client goes.
        logMessage(LOG_ERR, "Error, out of memory receiving a message on connection %u", id);
        shutdownTransport(id);
    }
    withConnection(id, [](Connection& c) { c.receiveFinished = true; });
}

// Logs why a client's stream broke the protocol.
void logBrokenFrame(const FrameAssembler::Result& result)
{
    const FramePrefix& prefix = result.prefix;
    switch (result.error) {
    case FrameError::TooBig:
        logMessage(LOG_ERR, "Error received message is too big (comp=%u, uncomp=%u)", prefix.compressedLength,
                   prefix.uncompressedLength);
        break;
    case FrameError::TooShort:
        logMessage(LOG_ERR, "Error received message is too short (comp=%u, uncomp=%u)", prefix.compressedLength,
                   prefix.uncompressedLength);
        break;
    case FrameError::LengthMismatch:
        logMessage(LOG_ERR, "Error received message length %u does not match its header", prefix.uncompressedLength);
        break;
    default: logMessage(LOG_ERR, "Error decompressing message"); break;
    }
}

// Reads what has arrived into the assembler's room: false when the stream
// ended, failed or the connection is closing (logged where that is news).
bool receiveInto(std::uint16_t id, FrameAssembler& assembler)
{
    const std::span<std::uint8_t> room = assembler.room();
    Transport* const transport = room.empty() ? nullptr : transportOf(id);
    long n = 0;
    if (transport) {
        do {
            n = transport->receiveSome(room.data(), room.size());
        } while (n < 0 && errno == EAGAIN);
    }
    if (n > 0) {
        assembler.received(static_cast<std::size_t>(n));
        return true;
    }
    const int error = errno;
    if (!assembler.hasPrefix()) {
        if (firstToSeeDisconnect(id, true)) {
            if (n == 0)
                logMessage(LOG_INFO, "Connection %d remotely disconnected gracefully (rx msg size)", id);
            else if (error == ECONNRESET)
                logMessage(LOG_INFO, "Connection %d remotely disconnected abruptly (rx msg size)", id);
        }
    } else if (n < 0 && error == ECONNRESET && firstToSeeDisconnect(id, true)) {
        logMessage(LOG_INFO, "Connection %d remotely disconnected abruptly (rx msg data)", id);
    }
    return false;
}

void receiveMessages(std::uint16_t id)
{
    const std::shared_ptr<ConnectionBudget> budget = budgetOf(id);
    if (!budget)
        return;
    HandoffQueue<Message>* dispatchQueue = nullptr;
    withConnection(id, [&](Connection& c) { dispatchQueue = c.receivedQueue.get(); });
    if (!dispatchQueue)
        return;
    // The queue lives until this thread has been joined.
    FrameAssembler assembler(*budget);
    for (;;) {
        FrameAssembler::Result result = assembler.next();
        if (result.step == FrameAssembler::Step::NeedBytes) {
            if (!receiveInto(id, assembler))
                break;
            continue;
        }
        if (result.step == FrameAssembler::Step::Broken) {
            logBrokenFrame(result);
            shutdownTransport(id);
            break;
        }
        if (result.step == FrameAssembler::Step::Stopped)
            break;
        std::unique_ptr<Message> message = std::move(result.message);
        withConnection(id, [](Connection& c) {
            if (c.refreshRequest) {
                c.lastReceive = monotonicSeconds();
                c.refreshRequest = false;
            }
        });
        if (networkSettings().traceMsgs)
            logMessage(LOG_DEBUG, "rx:t=%d,a=%u,s=%u", message->type(), message->deviceAddress(),
                       message->payloadLength());
        // A request is admitted at the most it will hold while it waits
        // for its answer before it is dispatched, so that whatever it holds
        // later stays within the budget.
        if (const std::size_t room = requestAdmission(*message);
            room > 0 && !budget->acquire(room, message->heapCost() + assembler.charged()))
            break;
        // While the dispatch thread is idle, a quick message is dispatched
        // right here, which spares a thread wake-up. One whose handler can
        // wait goes to the dispatch thread (and whatever follows it queues
        // behind it), so that this thread goes on reading meanwhile.
        if (dispatchMayWait(*message)) {
            dispatchQueue->push(std::move(message));
            continue;
        }
        dispatchQueue->submit(std::move(message), [id, &budget](Message& m) {
            dispatchReceived(id, m, *budget);
            return true;
        });
    }
}

void msgRxThread(std::uint16_t id)
{
    const std::shared_ptr<ConnectionBudget> budget = budgetOf(id);
    if (!budget)
        return;
    for (;;) {
        HandoffQueue<Message>* queue = nullptr;
        withConnection(id, [&](Connection& c) {
            if (!c.closing)
                queue = c.receivedQueue.get();
        });
        if (!queue)
            break;
        std::unique_ptr<Message> message = queue->take();
        if (!message)
            break;
        dispatchReceived(id, *message, *budget);
        queue->done();
    }
}

std::unique_ptr<Message> buildPing()
{
    auto ping = Message::create(MSG_PING, 4);
    storeLE<std::uint32_t>(ping->payload().data(), static_cast<std::uint32_t>(std::time(nullptr)));
    return ping;
}

std::shared_ptr<ConnectionWakeup> wakeupOf(std::uint16_t id)
{
    std::shared_ptr<ConnectionWakeup> wakeup;
    withConnection(id, [&](Connection& c) {
        if (!c.closing)
            wakeup = c.wakeup;
    });
    return wakeup;
}

void pingThread(std::uint16_t id)
{
    const std::int32_t interval = pingInterval();
    const std::shared_ptr<ConnectionWakeup> wakeup = wakeupOf(id);
    while (wakeup && !wakeup->waitClosed(interval))
        sendMessage(id, buildPing());
}

void pingTimeoutThread(std::uint16_t id)
{
    const double interval = pingInterval();
    const double timeout = networkSettings().pingTimeout;
    const std::shared_ptr<ConnectionWakeup> wakeup = wakeupOf(id);
    if (!wakeup)
        return;
    for (;;) {
        if (wakeup->waitClosed(1.0))
            return;
        double idle = 0;
        std::size_t unread = 0;
        // A connection that went away while this thread slept is someone
        // else's business now; its id may even belong to a new client.
        const bool listed = withConnection(id, [&](Connection& c) {
            // While its budget holds the client back, its silence is the
            // server's doing. A client held back that does not read its
            // replies either is the one to go. (A stream that can no longer
            // send is gone, and times out as usual.)
            if (c.budget->heldBack() && !c.transmitFinished) {
                c.lastReceive = monotonicSeconds();
                if (c.transmitter->stalledFor() >= kUnreadRepliesLimit)
                    unread = c.transmitter->queuedBytes();
            }
            idle = static_cast<double>(monotonicSeconds() - c.lastReceive);
            if (idle > interval)
                c.refreshRequest = true;
        });
        if (!listed)
            return;
        if (unread > 0) {
            logMessage(LOG_WARNING, "Connection %u removed: %zu bytes of replies unread for %d seconds", id, unread,
                       static_cast<int>(kUnreadRepliesLimit.count()));
            requestRemoveConnection(id, "replies unread");
            return;
        }
        if (idle > timeout)
            break;
    }
    requestRemoveConnection(id, "timeout");
}

void copyIdsOf(std::vector<std::uint16_t>& ids, bool onlyNewClients)
{
    connectionList().withLock([&](auto& connections) {
        for (const auto& c : connections) {
            if (!onlyNewClients || c->clientVersion.atLeast558())
                ids.push_back(c->id);
        }
    });
}

void broadcast(std::unique_ptr<Message> message, bool onlyNewClients)
{
    std::vector<std::uint16_t> ids;
    copyIdsOf(ids, onlyNewClients);
    for (std::uint16_t id : ids)
        sendMessage(id, message->clone());
}

// The allocator keeps freed memory for reuse (see main), and the millions
// of small messages a client can leave queued are spread all over it: once
// a connection that held much has freed it, the free pages go back to the
// system, or the server would keep its largest client's queues for good.
// Walking the heap costs milliseconds, which only a large removal pays.
void giveBackFreedMemory(std::size_t freed)
{
    constexpr std::size_t kGiveBackFrom = 32u << 20;
    if (freed >= kGiveBackFrom)
        malloc_trim(0);
}

// Takes a joinable thread out of the connection so it can be joined without
// the list's lock, which the thread itself needs to finish.
void joinThread(std::uint16_t id, std::thread Connection::*member)
{
    std::thread thread;
    withConnection(id, [&](Connection& c) { thread = std::move(c.*member); });
    if (thread.joinable())
        thread.join();
}

} // namespace

void ConnectionWakeup::close()
{
    {
        std::lock_guard lock(mutex_);
        isClosed_ = true;
    }
    closed_.notify_all();
    if (budget_)
        budget_->close();
}

bool ConnectionWakeup::waitClosed(double seconds)
{
    std::unique_lock lock(mutex_);
    return closed_.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return isClosed_; });
}

WorkQueue<Connection>& connectionList()
{
    static auto* list = new WorkQueue<Connection>;  // detached threads may look up until exit
    return *list;
}

std::uint16_t nextConnectionId()
{
    for (int attempt = 0; attempt < 65535; ++attempt) {
        std::uint16_t id;
        {
            std::lock_guard lock(idCounterMutex);
            if (++idCounter == 0)
                ++idCounter;
            id = idCounter;
        }
        if (!idInUse(id))
            return id;
    }
    return 0;
}

void setConnectionIdCounter(std::uint16_t last)
{
    std::lock_guard lock(idCounterMutex);
    idCounter = last;
}

bool addConnection(std::unique_ptr<Transport>& transport, const sockaddr* peer)
{
    const std::uint16_t id = nextConnectionId();
    if (id == 0)
        return false;
    auto connection = std::make_unique<Connection>();
    connection->id = id;
    connection->uuid = makeRandomUuid();
    std::memcpy(&connection->peerAddress, peer, addressLength(peer));
    connection->lastReceive = monotonicSeconds();
    const std::string ip = addressToString(peer);
    const std::string described = transport->describe();
    connection->transport = std::move(transport);
    connection->transport->chargeTo(connection->budget);
    connection->wakeup = std::make_shared<ConnectionWakeup>(connection->budget);
    connection->transmitter = std::make_shared<Transmitter>(
        connection->transport.get(), propertyStore().getNumberProperty("CompressionLimit", 384), connection->budget);

    // The threads look their connection up, so it is listed first; they
    // wait on the list's lock until their handles are stored.
    bool listed = false;
    bool threadsStarted = true;
    connectionList().withLock([&](auto& connections) {
        if (!acceptingConnections)
            return;
        Connection& c = *connection;
        connections.push_back(std::move(connection));
        listed = true;
        // Under the lock, so that the line comes before anything the
        // connection's threads or its removal write.
        logMessage(LOG_INFO, "%s connected as connection %u %s", ip.c_str(), id, described.c_str());
        int error = tryStartThread(c.txThread, txThread, id);
        if (error == 0)
            error = tryStartThread(c.rxThread, rxThread, id);
        if (error == 0)
            error = tryStartThread(c.msgRxThread, msgRxThread, id);
        if (error == 0)
            error = tryStartThread(c.pingThread, pingThread, id);
        if (error == 0)
            error = tryStartDetachedThread(pingTimeoutThread, id);
        if (error != 0) {
            logMessage(LOG_ERR, "Error %d creating the threads of connection %u, %s", error, id, std::strerror(error));
            threadsStarted = false;
        }
    });
    if (!listed) {
        transport = std::move(connection->transport);  // the caller closes it
        return false;
    }
    if (!threadsStarted) {
        // Without all its threads the connection could never be served or
        // timed out: it goes at once, with whatever threads it has. Through
        // the DeviceManager like every other removal, so that what it bound
        // in the meantime is released and a stop's removal of the same
        // connection comes after this one instead of beside it; but without
        // waiting for it, so that this (accepting) thread goes on at once,
        // whatever the DeviceManager thread is busy with.
        queueRemoveConnection(id, "timeout");
        return true;
    }
    startClientConnectHook(ip, id);
    return true;
}

void setAcceptingConnections(bool accepting)
{
    connectionList().withLock([&](auto&) { acceptingConnections = accepting; });
}

void sendMessage(std::uint16_t id, std::unique_ptr<Message> message)
{
    // Sent outside the list's lock, possibly on this very thread.
    if (const std::shared_ptr<Transmitter> transmitter = transmitterOf(id))
        transmitter->send(std::move(message));
}

void broadcastMessage(std::unique_ptr<Message> message)
{
    broadcast(std::move(message), false);
}

void broadcastMessageToNewClients(std::unique_ptr<Message> message)
{
    broadcast(std::move(message), true);
}

BudgetCharge chargeConnection(std::uint16_t id, std::size_t bytes)
{
    std::shared_ptr<ConnectionBudget> budget = budgetOf(id);
    std::size_t admitted = 0;
    if (currentAdmission && budget && currentAdmission->budget == budget.get()) {
        admitted = std::min(bytes, currentAdmission->left);
        currentAdmission->left -= admitted;
    }
    return BudgetCharge(std::move(budget), bytes, admitted);
}

void refreshLastReceive(std::uint16_t id)
{
    withConnection(id, [](Connection& c) { c.lastReceive = monotonicSeconds(); });
}

void removeConnection(std::uint16_t id, const char* reason)
{
    std::string clientId;
    std::string clientIp;
    std::shared_ptr<ConnectionWakeup> wakeup;
    Transport* transport = nullptr;
    // What was queued for the client had its time before (see
    // requestRemoveConnection): on the DeviceManager thread this waits for
    // no client. A second removal of the same connection (its time-out
    // racing the server's stop) finds it gone and has nothing to do.
    const bool listed = withConnection(id, [&](Connection& c) {
        clientId = c.clientId;
        clientIp = addressToString(reinterpret_cast<const sockaddr*>(&c.peerAddress));
        c.closing = true;
        wakeup = c.wakeup;
        transport = c.transport.get();
    });
    if (!listed)
        return;
    // Outside the list's lock, which every sendMessage takes: ending a TLS
    // session may talk to the peer. The record, and its transport, stay
    // until this removal erases them below.
    if (transport)
        transport->shutdown();
    wakeup->close();

    joinThread(id, &Connection::rxThread);
    withConnection(id, [](Connection& c) {
        if (c.receivedQueue)
            c.receivedQueue->push(nullptr);
    });
    joinThread(id, &Connection::msgRxThread);
    joinThread(id, &Connection::pingThread);
    const std::shared_ptr<Transmitter> transmitter = transmitterOf(id);
    transmitter->queue(nullptr);
    joinThread(id, &Connection::txThread);
    // What the connection held, its queues included, before they go.
    const std::size_t heldAtRemoval = budgetOf(id)->used();
    // Whoever still holds the transmitter from here on sends nothing.
    transmitter->close();

    std::unique_ptr<HandoffQueue<Message>> receivedQueue;
    withConnection(id, [&](Connection& c) { receivedQueue = std::move(c.receivedQueue); });
    receivedQueue.reset();
    giveBackFreedMemory(heldAtRemoval);

    logMessage(LOG_INFO, "Connection %u successfully removed (reason:%s)", id, reason);
    startClientDisconnectHook(id, reason, clientId, clientIp);

    std::unique_ptr<Connection> removed;
    connectionList().withLock([&](auto& connections) {
        for (auto it = connections.begin(); it != connections.end(); ++it) {
            if ((*it)->id == id) {
                removed = std::move(*it);
                connections.erase(it);
                break;
            }
        }
    });
    // Every thread that used the transport has been joined.
    if (removed && removed->transport)
        removed->transport->close();
}
