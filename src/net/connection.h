// Connected clients. Each has a 16-bit id, five threads (transmit, receive,
// dispatch and ping, joined at its removal; a detached receive time-out
// thread), and is reached by every other part of the server only by its id,
// through a lookup under the connection list's lock.
//
// Lock order: the connection list's lock before a connection's queue lock.
#pragma once

#include "foundation/uuid.h"
#include "foundation/handoff_queue.h"
#include "foundation/work_queue.h"
#include "net/connection_budget.h"
#include "net/device_passwords.h"
#include "net/message.h"
#include "net/transmitter.h"
#include "net/transport.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <string>
#include <thread>
#include <utility>
#include <vector>

struct ClientVersion {
    std::uint8_t major = 0;
    std::uint8_t minor = 0;
    std::uint8_t patch = 0;

    // Clients from 5.5.8 on are told about hubs.
    bool atLeast558() const
    {
        return major > 5 || (major == 5 && (minor > 5 || (minor == 5 && patch >= 8)));
    }
};

// Wakes a connection's ping and time-out threads, and its receive thread
// when its budget holds it back, when it starts closing, so they end at once
// instead of at their next tick. Shared, because the detached time-out
// thread may outlive the connection record.
class ConnectionWakeup {
public:
    ConnectionWakeup() = default;
    explicit ConnectionWakeup(std::shared_ptr<ConnectionBudget> budget) : budget_(std::move(budget)) {}
    void close();
    // Waits up to `seconds` or until close(); true when closed.
    bool waitClosed(double seconds);

private:
    std::mutex mutex_;
    std::condition_variable closed_;
    bool isClosed_ = false;  // guarded by mutex_
    const std::shared_ptr<ConnectionBudget> budget_;
};

// Every field is guarded by the connection list's lock.
struct Connection {
    std::uint16_t id = 0;
    Uuid uuid{};
    sockaddr_storage peerAddress{};
    std::string clientId;        // at most 63 characters, set by MSG_HELLO
    std::string clientHostName;  // at most 63 characters, set by MSG_HELLO
    ClientVersion clientVersion;
    // The memory held on this client's behalf; shared with its transmitter
    // and with the transfers it waits for, which may outlive the record.
    std::shared_ptr<ConnectionBudget> budget = std::make_shared<ConnectionBudget>();
    // Shared, so that a sender can use it outside the list's lock; closed
    // when the connection goes.
    std::shared_ptr<Transmitter> transmitter = std::make_shared<Transmitter>();
    // Messages for the dispatch thread, which the receive thread dispatches
    // itself while that is idle.
    std::unique_ptr<HandoffQueue<Message>> receivedQueue = std::make_unique<HandoffQueue<Message>>();
    std::int64_t lastReceive = 0;  // monotonic seconds
    std::thread txThread;
    std::thread rxThread;
    std::thread msgRxThread;
    std::thread pingThread;
    std::unique_ptr<Transport> transport;
    bool closing = false;
    bool transmitFinished = false;
    bool receiveFinished = false;
    bool refreshRequest = false;
    std::shared_ptr<ConnectionWakeup> wakeup = std::make_shared<ConnectionWakeup>();
    // Passwords for this client's next bind of a device, by device address;
    // a bind uses them up.
    DevicePasswords devicePasswords;
};

WorkQueue<Connection>& connectionList();

// Runs fn(Connection&) under the connection list's lock when the connection
// is listed; returns whether it was.
template <typename Fn>
bool withConnection(std::uint16_t id, Fn&& fn)
{
    return connectionList().withFirst([id](const Connection& c) { return c.id == id; }, std::forward<Fn>(fn));
}

// The next id: 1 to 65535 in turn, never 0, skipping ids that a listed
// connection or a live binding holds; 0 when every id is held.
std::uint16_t nextConnectionId();
// For tests: the counter as if `last` was the last id given.
void setConnectionIdCounter(std::uint16_t last);

// Whether addConnection takes new clients (off while the server stops).
void setAcceptingConnections(bool accepting);

// Makes the connection for a transport that is ready (see ClientAdmission)
// and starts its threads; on success the connection owns the transport
// (moved out of the argument). A connection whose threads cannot all start
// is removed again, through queueRemoveConnection with the reason
// "timeout", and still counts as a success: its transport goes with it. On
// failure (every id is held, or the server is stopping) the transport stays
// with the caller, who shuts it down and closes it. Blocks: no longer than
// the list's lock and the threads' starts; it never waits for the
// DeviceManager thread.
bool addConnection(std::unique_ptr<Transport>& transport, const sockaddr* peer);

// Queue a message for one connection, for every connection, or for every
// connection whose client is 5.5.8 or later. A message for a connection that
// is gone is dropped.
void sendMessage(std::uint16_t id, std::unique_ptr<Message> message);
void broadcastMessage(std::unique_ptr<Message> message);
void broadcastMessageToNewClients(std::unique_ptr<Message> message);

// The connection's end: stops its threads, frees its queues and transport
// and takes it out of the list; the transport is shut down and closed
// outside the list's lock. What is still queued for the client is dropped:
// it never waits for the client.
// A connection's time-out, its unread replies and the server's stop remove
// it on the DeviceManager thread (see requestRemoveConnection), after its
// devices were unbound and its answers were given their time to go out, so
// those removals of one connection never overlap. A new connection whose
// threads cannot all start is removed there too, without its poster
// waiting (see addConnection).
void removeConnection(std::uint16_t id, const char* reason);

// Charges bytes held for a request of the connection (a transfer's reply
// buffer and OUT data) to its budget for the charge's life; nothing when
// the connection is gone.
BudgetCharge chargeConnection(std::uint16_t id, std::size_t bytes);

// Sets a connection's last-receive time to now (MSG_KEEPALIVE).
void refreshLastReceive(std::uint16_t id);
