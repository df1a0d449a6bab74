// The memory budget of connections and its server-wide pool, the bounded
// device passwords, and what a transmitter and a client's queued requests
// are charged, in process.
#include "foundation/handoff_queue.h"
#include "net/bind_requests.h"
#include "net/connection.h"
#include "net/connection_budget.h"
#include "net/device_passwords.h"
#include "net/dispatch.h"
#include "net/frame_assembler.h"
#include "net/frame_codec.h"
#include "net/layout_devices.h"
#include "net/layout_transfers.h"
#include "net/message.h"
#include "net/transmitter.h"
#include "net/usb_requests.h"
#include "usb/device_records.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <malloc.h>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// One mebibyte, 1,048,576 bytes, so 10 * kMiB is 10,485,760.
constexpr std::size_t kMiB = 1 << 20;

// An acquire of `bytes` waits, and is granted once `free` has run.
void expectWaitsUntil(ConnectionBudget& waiter, std::size_t bytes, const std::function<void()>& free)
{
    // The acquire runs on its own thread so this thread can watch it block. The lambda holds
    // `waiter` by reference, so the budget must outlive the future.
    auto granted = std::async(std::launch::async, [&waiter, bytes] { return waiter.acquire(bytes); });
    // Still pending after 200 ms is taken as proof that the acquire is blocked and not merely
    // slow.
    ASSERT_EQ(granted.wait_for(200ms), std::future_status::timeout);
    // While an acquire is blocked, heldBack reports true.
    EXPECT_TRUE(waiter.heldBack());
    free();
    // get() blocks until the acquire returns, so heldBack is checked only after the grant.
    EXPECT_TRUE(granted.get());
    EXPECT_FALSE(waiter.heldBack());
}

TEST(ConnectionBudget, RequestsWithinTheBudgetAreGrantedAtOnce)
{
    // The pool is far larger than the budget, so only the connection's own limit is tested here.
    MemoryPool pool(100 * kMiB);
    ConnectionBudget budget(10 * kMiB, pool);
    // Acquires add up: 4 + 6 = 10 MiB reaches the budget exactly, and reaching it is still
    // allowed.
    EXPECT_TRUE(budget.acquire(4 * kMiB));
    EXPECT_TRUE(budget.acquire(6 * kMiB));
    EXPECT_EQ(budget.used(), 10 * kMiB);
    // Every granted byte is counted in the connection's budget and also in the pool it draws from.
    EXPECT_EQ(pool.used(), 10 * kMiB);
    EXPECT_FALSE(budget.heldBack());
}

TEST(ConnectionBudget, AReceiveOverTheBudgetWaitsUntilARelease)
{
    MemoryPool pool(100 * kMiB);
    ConnectionBudget budget(10 * kMiB, pool);
    // This leaves 2 MiB free for the next acquire.
    ASSERT_TRUE(budget.acquire(8 * kMiB));
    // 8 + 4 = 12 MiB is more than the 10 MiB budget, so the acquire blocks. Once the 8 MiB are
    // released, only the 4 MiB are held.
    expectWaitsUntil(budget, 4 * kMiB, [&] { budget.release(8 * kMiB); });
    EXPECT_EQ(budget.used(), 4 * kMiB);
}

TEST(ConnectionBudget, ChargesWithoutWaitingMayGoOverAndHoldTheNextReceiveBack)
{
    MemoryPool pool(100 * kMiB);
    ConnectionBudget budget(10 * kMiB, pool);
    // charge adds 12 MiB at once, past the 10 MiB limit, without blocking.
    budget.charge(12 * kMiB);
    // Because the budget is already over its limit, even a 1-byte acquire blocks until the overrun
    // is released.
    expectWaitsUntil(budget, 1, [&] { budget.release(12 * kMiB); });
}

TEST(ConnectionBudget, ARequestLargerThanWhatIsLeftIsGrantedOnceTheConnectionHoldsNothingElse)
{
    MemoryPool pool(100 * kMiB);
    ConnectionBudget budget(10 * kMiB, pool);
    // Larger than the whole budget, nothing else held: granted.
    EXPECT_TRUE(budget.acquire(15 * kMiB));
    // Its reply room, with the request's own bytes as all it holds.
    EXPECT_TRUE(budget.acquire(5 * kMiB, 15 * kMiB));
    // The 15 and 5 MiB from both grants are released together, so the budget is back to zero.
    budget.release(20 * kMiB);

    // With 3 MiB held, the connection no longer holds nothing. The next oversized request must
    // therefore wait.
    ASSERT_TRUE(budget.acquire(3 * kMiB));
    // Granted once the earlier work is answered.
    expectWaitsUntil(budget, 15 * kMiB, [&] { budget.release(3 * kMiB); });
}

TEST(ConnectionBudget, ThePoolHoldsEveryConnectionBackAtItsCeiling)
{
    // The pool's 12 MiB ceiling is below the sum of the two 10 MiB budgets, so the pool becomes
    // the limit.
    MemoryPool pool(12 * kMiB);
    ConnectionBudget first(10 * kMiB, pool);
    ConnectionBudget second(10 * kMiB, pool);
    // The first connection holds 8 of the pool's 12 MiB.
    ASSERT_TRUE(first.acquire(8 * kMiB));
    // Room freed by another connection is seen without a wake-up.
    expectWaitsUntil(second, 6 * kMiB, [&] { first.release(8 * kMiB); });
    // The second connection's 6 MiB fits its own budget, but 8 + 6 = 14 MiB exceeds the pool, so
    // it waits. After the first connection's release, only those 6 MiB remain in the pool.
    EXPECT_EQ(pool.used(), 6 * kMiB);
}

TEST(ConnectionBudget, ARequestLargerThanThePoolIsGrantedWhenNobodyElseHoldsAnything)
{
    // The pool ceiling of 4 MiB is below the connection's own budget.
    MemoryPool pool(4 * kMiB);
    ConnectionBudget budget(10 * kMiB, pool);
    // 6 MiB is more than the whole pool, yet it is granted because no budget holds anything from
    // the pool.
    EXPECT_TRUE(budget.acquire(6 * kMiB));
    budget.release(6 * kMiB);
}

TEST(ConnectionBudget, ClosingEndsAWaitUngranted)
{
    MemoryPool pool(100 * kMiB);
    ConnectionBudget budget(10 * kMiB, pool);
    // The budget is full, so any further acquire blocks.
    ASSERT_TRUE(budget.acquire(10 * kMiB));
    auto granted = std::async(std::launch::async, [&budget] { return budget.acquire(1); });
    ASSERT_EQ(granted.wait_for(200ms), std::future_status::timeout);
    // close wakes the blocked acquire, which returns false without being granted.
    budget.close();
    EXPECT_FALSE(granted.get());
    // After close, acquire fails immediately instead of blocking.
    EXPECT_FALSE(budget.acquire(1));
    // Closing releases nothing: the 10 MiB granted before the close are still counted.
    EXPECT_EQ(budget.used(), 10 * kMiB);
}

TEST(ConnectionBudget, AWaitForSomethingElseHoldsTheConnectionBackUntilItHoldsOrTheBudgetCloses)
{
    MemoryPool pool(100 * kMiB);
    ConnectionBudget budget(10 * kMiB, pool);
    std::atomic<bool> ready{false};
    // holdBackUntil blocks until the predicate returns true, and marks the budget held back while
    // it waits.
    auto held = std::async(std::launch::async, [&] { return budget.holdBackUntil([&] { return ready.load(); }, 5ms); });
    ASSERT_EQ(held.wait_for(200ms), std::future_status::timeout);
    EXPECT_TRUE(budget.heldBack());
    ready = true;
    // The wait returns true once the predicate holds, and the held-back mark is cleared.
    EXPECT_TRUE(held.get());
    EXPECT_FALSE(budget.heldBack());

    // The predicate is reset so that the second wait can end only through close.
    ready = false;
    auto closed = std::async(std::launch::async, [&] { return budget.holdBackUntil([&] { return ready.load(); }, 5ms); });
    ASSERT_EQ(closed.wait_for(200ms), std::future_status::timeout);
    budget.close();
    // A close ends a holdBackUntil wait with false, just as it ends a blocked acquire.
    EXPECT_FALSE(closed.get());
}

TEST(ConnectionBudget, ABudgetGivesBackToThePoolWhatIsLeftWhenItGoes)
{
    MemoryPool pool(100 * kMiB);
    {
        // BudgetCharge takes a shared_ptr, so the budget must be created with make_shared.
        auto budget = std::make_shared<ConnectionBudget>(10 * kMiB, pool);
        ASSERT_TRUE(budget->acquire(3 * kMiB));
        // Constructing a BudgetCharge charges 2 MiB at once: 3 + 2 = 5 MiB in the pool.
        BudgetCharge charge(budget, 2 * kMiB);
        EXPECT_EQ(pool.used(), 5 * kMiB);
        BudgetCharge moved = std::move(charge);
        // Moving the charge does not charge again: the total is still 5 MiB, and only the moved-to
        // object gives the 2 MiB back.
        EXPECT_EQ(budget->used(), 5 * kMiB);
    }
    // Leaving the scope ends the charge, which returns 2 MiB, and the budget, which returns the 3
    // MiB it still held. The pool is then empty.
    EXPECT_EQ(pool.used(), 0u);
}

TEST(ConnectionBudget, AChargeOutlivingItsConnectionRecordStillGivesItsBytesBack)
{
    MemoryPool pool(100 * kMiB);
    BudgetCharge charge;
    {
        auto budget = std::make_shared<ConnectionBudget>(10 * kMiB, pool);
        // The charge's shared_ptr keeps the budget alive after this scope's pointer is gone.
        charge = BudgetCharge(budget, kMiB);
    }
    // The budget still exists through the charge, so its 1 MiB is still counted in the pool.
    EXPECT_EQ(pool.used(), kMiB);
    charge = BudgetCharge();
    // Resetting the charge releases its 1 MiB and the last owner of the budget.
    EXPECT_EQ(pool.used(), 0u);
}

TEST(ConnectionBudget, TheBudgetHoldsSeveralLargestMessagesAndEightBulkTransfersWithRoomToSpare)
{
    // The budget must fit four messages of the maximum size plus eight transfers of 4 MiB each.
    EXPECT_GE(kConnectionBudget, 4 * std::size_t{kMaxMessageSize} + 8 * 4 * kMiB);
    // The server-wide pool must hold at least one full connection budget.
    EXPECT_GE(serverMemoryPool().ceiling(), kConnectionBudget);
}

TEST(DevicePasswords, ANewerPasswordReplacesTheOlderAndABindTakesIt)
{
    DevicePasswords passwords;
    // Setting the same address twice keeps one entry holding the newer password.
    passwords.set(5, "first");
    passwords.set(5, "second");
    passwords.set(6, "other");
    // Two addresses are stored, so the size is 2.
    EXPECT_EQ(passwords.size(), 2u);
    EXPECT_EQ(passwords.take(5), "second");
    // take removes the entry, so a second take of the same address returns an empty string.
    EXPECT_EQ(passwords.take(5), "");
    EXPECT_EQ(passwords.take(6), "other");
    EXPECT_EQ(passwords.size(), 0u);
}

TEST(DevicePasswords, PastTheBoundTheOldestAddressIsDropped)
{
    DevicePasswords passwords;
    // Addresses 0 through kMaxDevicePasswords - 1 fill the store exactly to its bound.
    for (std::uint32_t address = 0; address < kMaxDevicePasswords; ++address)
        passwords.set(address, "p" + std::to_string(address));
    // Setting an existing address again makes it the newest, so address 1 becomes the oldest.
    passwords.set(0, "renewed");  // now the newest
    // Adding one address past the bound evicts the oldest, which is now address 1 and not address
    // 0.
    passwords.set(kMaxDevicePasswords, "one more");
    EXPECT_EQ(passwords.size(), kMaxDevicePasswords);
    // Address 1 was evicted, so take returns an empty string.
    EXPECT_EQ(passwords.take(1), "");
    EXPECT_EQ(passwords.take(0), "renewed");
    EXPECT_EQ(passwords.take(2), "p2");
    EXPECT_EQ(passwords.take(kMaxDevicePasswords), "one more");
}

TEST(DevicePasswords, FourHundredThousandAddressesStayBoundedAndQuick)
{
    DevicePasswords passwords;
    const auto start = std::chrono::steady_clock::now();
    // All but the last kMaxDevicePasswords addresses are evicted on the way.
    for (std::uint32_t address = 0; address < 400000; ++address)
        passwords.set(address, "password");
    // The store stays at its bound no matter how many addresses pass through it.
    EXPECT_EQ(passwords.size(), kMaxDevicePasswords);
    // The newest address is always kept.
    EXPECT_EQ(passwords.take(399999), "password");
    // A list walked for every password would take minutes.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
}

// Takes nothing at once, so every message waits for transmitNext, which
// sends it whole.
class ValveTransport : public Transport {
public:
    // Every operation reports success or does nothing, so only the sending behaviour shapes the
    // test.
    int setNoDelay() override { return 0; }
    int shutdown() override { return 0; }
    Readiness prepare(Clock::time_point) override { return Readiness::Ready; }
    long receiveSome(void*, std::size_t) override { return 0; }
    // send accepts the full length every time, so each message leaves whole in a single call.
    long send(const void*, std::size_t length, bool) override { return static_cast<long>(length); }
    // sendNow accepts zero bytes, so nothing goes out during send and every message stays queued.
    long sendNow(const void*, std::size_t) override { return 0; }
    void close() override {}
    std::string describe() override { return "(test)"; }
};

TEST(TransmitterBudget, AMessageIsChargedUntilItHasGoneOut)
{
    MemoryPool pool(100 * kMiB);
    auto budget = std::make_shared<ConnectionBudget>(10 * kMiB, pool);
    ValveTransport transport;
    Transmitter transmitter(&transport, -1, budget);
    // With the transport taking nothing immediately, both messages stay queued.
    transmitter.send(Message::create(MSG_ECHO, 1000));
    transmitter.send(Message::create(MSG_ECHO, 2000));
    // Each queued message is charged its heap cost, not its header-plus-payload length.
    const std::size_t queued = Message::heapCostOf(kMessageHeaderSize + 1000) + Message::heapCostOf(kMessageHeaderSize + 2000);
    EXPECT_EQ(transmitter.queuedBytes(), queued);
    // The budget is charged exactly what is queued.
    EXPECT_EQ(budget->used(), queued);
    std::this_thread::sleep_for(50ms);
    // Nothing has gone out for 50 ms, so the stall time is at least that long.
    EXPECT_GE(transmitter.stalledFor(), 50ms);

    // Any message going out resets the stall clock.
    EXPECT_EQ(transmitter.transmitNext(), Transmitter::Step::Sent);
    EXPECT_LT(transmitter.stalledFor(), 50ms);
    EXPECT_EQ(transmitter.transmitNext(), Transmitter::Step::Sent);
    EXPECT_EQ(transmitter.queuedBytes(), 0u);
    EXPECT_EQ(budget->used(), 0u);
    // With an empty queue, stalledFor is exactly zero rather than a small duration.
    EXPECT_EQ(transmitter.stalledFor(), std::chrono::steady_clock::duration::zero());
}

TEST(TransmitterBudget, WhatIsDroppedAtCloseIsGivenBack)
{
    MemoryPool pool(100 * kMiB);
    auto budget = std::make_shared<ConnectionBudget>(10 * kMiB, pool);
    ValveTransport transport;
    Transmitter transmitter(&transport, -1, budget);
    transmitter.send(Message::create(MSG_ECHO, 1000));
    // This adds a second queued message, so the close has two to drop.
    transmitter.queue(Message::create(MSG_ECHO, 1000));
    transmitter.close();
    transmitter.send(Message::create(MSG_ECHO, 1000));  // closed: dropped
    EXPECT_EQ(transmitter.queuedBytes(), 0u);
    // Dropped messages give back their charge: nothing is queued and nothing is charged.
    EXPECT_EQ(budget->used(), 0u);
}

// What glibc's heap holds in use, across its arenas.
std::size_t heapInUse()
{
    // uordblks is glibc's total of heap bytes currently allocated.
    return mallinfo2().uordblks;
}

// Queues `count` small messages on the budget's behalf, and holds them for
// as long as the returned object lives.
using QueueSmallMessages = std::function<std::shared_ptr<void>(std::shared_ptr<ConnectionBudget>, int count)>;

std::shared_ptr<void> repliesWaitingToGoOut(std::shared_ptr<ConnectionBudget> budget, int count)
{
    // The transport is static so it outlives the transmitters this function hands back.
    static ValveTransport transport;
    auto transmitter = std::make_shared<Transmitter>(&transport, -1, budget);
    for (int i = 0; i < count; ++i)
        transmitter->send(Message::create(MSG_ECHO_REPLY, 8));
    return transmitter;
}

std::shared_ptr<void> requestsWaitingForDispatch(std::shared_ptr<ConnectionBudget> budget, int count)
{
    // One 8-byte echo is encoded once, and the same bytes are repeated to form a stream of count
    // frames.
    auto echo = Message::create(MSG_ECHO, 8);
    FrameEncoder encoder(-1);
    const std::span<const std::uint8_t> frame = encoder.encode(*echo);
    std::vector<std::uint8_t> stream;
    for (int i = 0; i < count; ++i)
        stream.insert(stream.end(), frame.begin(), frame.end());
    auto queue = std::make_shared<HandoffQueue<Message>>();
    // The assembler charges `budget` for the messages it builds.
    FrameAssembler assembler(*budget);
    for (std::size_t offset = 0;;) {
        FrameAssembler::Result result = assembler.next();
        if (result.step == FrameAssembler::Step::Message) {
            // Complete messages are drained before more bytes are fed in.
            queue->push(std::move(result.message));
            continue;
        }
        // The loop stops on any step other than needing bytes, or when the stream runs out.
        if (result.step != FrameAssembler::Step::NeedBytes || offset == stream.size())
            break;
        // Each chunk is limited to the room the assembler offers.
        const std::span<std::uint8_t> room = assembler.room();
        const std::size_t count = std::min(room.size(), stream.size() - offset);
        std::copy_n(stream.begin() + static_cast<std::ptrdiff_t>(offset), count, room.begin());
        assembler.received(count);
        offset += count;
    }
    // All count frames must have come out as messages; otherwise the heap measurement would cover
    // fewer messages.
    EXPECT_EQ(queue->size(), static_cast<std::size_t>(count));
    return queue;
}

// Packed isochronous replies whose data came to far less than their room:
// each is cut to a few bytes and keeps its buffer.
std::shared_ptr<void> cutRepliesWaitingToGoOut(std::shared_ptr<ConnectionBudget> budget, int count)
{
    static ValveTransport transport;
    auto transmitter = std::make_shared<Transmitter>(&transport, -1, budget);
    for (int i = 0; i < count; ++i) {
        // Each reply is created with 2048 bytes of room.
        auto reply = Message::create(MSG_ISO_TRANSFER_PACKED_REPLY, 2048);
        // Truncating to 24 bytes keeps the 2048-byte buffer, so the charge must cover the buffer
        // and not the 24 bytes.
        reply->truncatePayload(24);
        transmitter->send(std::move(reply));
    }
    return transmitter;
}

constexpr std::uint16_t kClient = 7;
constexpr std::uint32_t kDevice = 0x14100000;

// A client and a device whose op thread never runs: every request for it
// stays queued until the device and the client go with this object.
struct ClientAndDevice {
    // Both records go into the global lists, so only one such object may exist at a time.
    explicit ClientAndDevice(std::shared_ptr<ConnectionBudget> budget)
    {
        auto connection = std::make_unique<Connection>();
        connection->id = kClient;
        // Requests from client kClient are charged to this budget.
        connection->budget = std::move(budget);
        connectionList().push(std::move(connection));
        auto device = std::make_unique<ManagedDevice>();
        device->address = kDevice;
        deviceList().push(std::move(device));
    }
    ~ClientAndDevice()
    {
        // Clearing the lists drops the device and the connection, along with whatever requests
        // they still hold queued.
        deviceList().clear();
        connectionList().clear();
    }
};

// The client's requests of one kind, waiting for the device's op thread.
QueueSmallMessages waitingForTheDevice(MessageHandler handle, std::function<std::unique_ptr<Message>()> request)
{
    // Each call builds the client and device first, because the handlers look both up by id and
    // address.
    return [handle, request](std::shared_ptr<ConnectionBudget> budget, int count) {
        auto held = std::make_shared<ClientAndDevice>(std::move(budget));
        const std::unique_ptr<Message> message = request();
        // The same request is handled count times, and each call queues one request for the
        // device.
        for (int i = 0; i < count; ++i)
            handle(kClient, *message);
        return held;
    };
}

std::unique_ptr<Message> resetDevice()
{
    auto reset = Message::create(MSG_RESET_DEVICE, 0);
    // The device address must be kDevice, or the handler would not find the device.
    reset->setDeviceAddress(kDevice);
    return reset;
}

// Unbinds waiting their turn for the DeviceManager; the queue is emptied
// when the object goes.
std::shared_ptr<void> unbindsWaitingTheirTurn(std::shared_ptr<ConnectionBudget> budget, int count)
{
    struct Queued : ClientAndDevice {
        using ClientAndDevice::ClientAndDevice;
        // This destructor runs before ClientAndDevice's, so bind processing is started and stopped
        // while the client and device are still listed.
        ~Queued()
        {
            // Starting empties the queue; with no DeviceManager the thread
            // has nothing to do.
            EXPECT_TRUE(startBindUnbindProcessing());
            // The processing thread is stopped before the lists are cleared.
            stopBindUnbindProcessing();
        }
    };
    auto held = std::make_shared<Queued>(std::move(budget));
    // A single unbind request is encoded once and handled count times.
    const auto unbind = layout::encodeUnbindDevice(kDevice);
    for (int i = 0; i < count; ++i)
        handleUnbindDevice(kClient, *unbind);
    return held;
}

// A client that floods small requests and leaves the replies unread must
// be stopped by its budget when the server's memory reaches it, not at a
// multiple of it: what the budget is charged for queued small messages, and
// for the requests they leave waiting, is what they take of the heap.
TEST(MessageCharge, QueuedSmallMessagesAndRequestsAreChargedWhatTheyTakeOfTheHeap)
{
    // 100,000 messages make per-message heap costs large enough to measure.
    constexpr int kCount = 100000;
    using layout::BulkTransferRequest;
    using layout::ControlTransferRequest;
    // Each case pairs a name with a function that queues messages and keeps them alive.
    const std::vector<std::pair<const char*, QueueSmallMessages>> cases = {
        {"replies waiting to go out", repliesWaitingToGoOut},
        {"requests read and waiting for dispatch", requestsWaitingForDispatch},
        {"isochronous replies cut short, waiting to go out", cutRepliesWaitingToGoOut},
        {"clear halts waiting for the device",
         waitingForTheDevice(handleClearHalt,
                             [] { return layout::EndpointRequest{0x01}.encode(MSG_CLEAR_HALT, kDevice); })},
        {"device resets waiting for the device", waitingForTheDevice(handleResetDevice, resetDevice)},
        {"control requests waiting for the device", waitingForTheDevice(handleControlTransfer, [] {
             return ControlTransferRequest{.endpoint = 0, .setup = {.bmRequestType = 0xc0, .bRequest = 1, .wLength = 8},
                                           .outData = {}}
                 .encode(kDevice);
         })},
        {"8-byte bulk OUTs waiting for the device", waitingForTheDevice(handleBulkInterruptTransfer, [] {
             const std::vector<std::uint8_t> data(8, 0xa5);
             return BulkTransferRequest{0x01, 8, data}.encode(MSG_BULK_TRANSFER, kDevice);
         })},
        {"unbinds waiting their turn", unbindsWaitingTheirTurn},
    };
    for (const auto& [name, queueSmallMessages] : cases) {
        SCOPED_TRACE(name);
        // The pool and budget are large enough that none of the 100,000 requests block.
        MemoryPool pool(1024 * kMiB);
        auto budget = std::make_shared<ConnectionBudget>(512 * kMiB, pool);
        // Built and thrown away once first, so that what the allocator sets
        // up for itself is not counted.
        queueSmallMessages(budget, 1000).reset();
        // A fresh budget starts at zero, so used() counts only the measured batch.
        budget = std::make_shared<ConnectionBudget>(512 * kMiB, pool);
        const std::size_t before = heapInUse();
        // The queued messages are kept alive in `held` until the next loop iteration, so the heap
        // reading after this line still counts them.
        const std::shared_ptr<void> held = queueSmallMessages(budget, kCount);
        // The heap delta is taken while the messages are still queued.
        const std::size_t after = heapInUse();
        // A sanitizer's allocator is not the one mallinfo2 reports on.
        if (after < before + kCount * (kMessageHeaderSize + 8))
            GTEST_SKIP() << "the heap is not glibc's in this build";
        // This is how many heap bytes the batch actually took.
        const double taken = static_cast<double>(after - before);
        // The charge must be between 90% and 120% of what the heap took. For example, 10 MB taken
        // allows between 9 and 12 MB charged.
        EXPECT_GE(static_cast<double>(budget->used()), 0.9 * taken) << budget->used() << " charged, " << taken << " taken";
        EXPECT_LE(static_cast<double>(budget->used()), 1.2 * taken) << budget->used() << " charged, " << taken << " taken";
    }
}

TEST(CodecBuffers, ABufferALargeMessageGrewIsGivenBack)
{
    // A buffer grown to 4 MiB is trimmed down to no capacity at all.
    std::vector<std::uint8_t> buffer(4 * kMiB);
    trimCodecBuffer(buffer);
    EXPECT_EQ(buffer.capacity(), 0u);
    // A buffer of the usual size is left untouched, its size included.
    std::vector<std::uint8_t> usual(kUsualCodecBuffer);
    trimCodecBuffer(usual);
    EXPECT_EQ(usual.size(), kUsualCodecBuffer);
}

} // namespace
