// What pending transfers hold on the simulated bus, against what the bus
// says one costs (UsbHost::pendingTransferCost): the server charges that to
// the client that asked for the transfer, so a flood of small transfers
// that wait on a device stops at the client's budget.
#include "usb/sim/device_model.h"
#include "usb/sim/sim_bus.h"
#include "usb_test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <malloc.h>
#include <chrono>
#include <thread>
#include <vector>

namespace {

using namespace usbhost;
using namespace usbtest;
using usbsim::SimulatedBus;

constexpr std::uint32_t kLoopback = 0x14200000;

// What glibc's heap holds in use, across its arenas.
std::size_t heapInUse()
{
    return mallinfo2().uordblks;
}

struct PendingCase {
    const char* name;
    bool control;
    std::size_t outBytes;
    // Submits one transfer that stays pending, ending with `completion`.
    std::function<IOReturn(Completion completion)> submit;
};

TEST(SimTransferCost, PendingTransfersHoldWhatTheBusSaysTheyCost)
{
    constexpr int kCount = 5000;
    SimulatedBus bus({deviceDescription(kLoopback, "loopback")});
    LoopThread loop;
    OpenDevice device = openDevice(bus, kLoopback, loop);
    OpenInterface interface = openInterface(bus, *device.device, 0, loop);
    const std::uint8_t outPipe = pipeOf(*interface.interface, usbsim::kLoopbackOut);
    ASSERT_NE(outPipe, 0);

    // 1 MiB fills the board: what is written after it waits.
    Recorder<Done> filled;
    const std::vector<std::uint8_t> fill(1u << 20, 0x5a);
    ASSERT_EQ(interface.interface->writePipeAsync(outPipe, fill, recordInto(filled)), kIOReturnSuccess);
    ASSERT_EQ(filled.waitFor(1).size(), 1u);

    const std::vector<std::uint8_t> eight(8, 0xa5);
    std::vector<std::uint8_t> readBack(8);
    const PendingCase cases[] = {
        {"8-byte bulk OUTs behind a full endpoint", false, eight.size(),
         [&](Completion completion) {
             return interface.interface->writePipeAsync(outPipe, eight, std::move(completion));
         }},
        // Nothing is stored: the board does not answer its vendor read
        // before the (long) time-out.
        {"control reads the device does not answer", true, 0, [&](Completion completion) {
             DeviceRequest read;
             read.bmRequestType = 0xc0;
             read.bRequest = 1;
             read.wLength = static_cast<std::uint16_t>(readBack.size());
             read.pData = readBack.data();
             read.noDataTimeout = read.completionTimeout = 600000;
             return device.device->deviceRequestAsyncTO(read, std::move(completion));
         }},
    };
    // The completions the server gives (an address and a pointer) are kept
    // in place by std::function; so is this one.
    std::atomic<int> ended{0};
    const Completion count = [&ended](IOReturn, std::uint32_t) { ++ended; };
    for (const PendingCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = heapInUse();
        for (int i = 0; i < kCount; ++i)
            ASSERT_EQ(c.submit(count), kIOReturnSuccess);
        const std::size_t after = heapInUse();
        // A sanitizer's allocator is not the one mallinfo2 reports on.
        if (after < before + kCount * 64)
            GTEST_SKIP() << "the heap is not glibc's in this build";
        const double taken = static_cast<double>(after - before);
        const double said = static_cast<double>(kCount * bus.pendingTransferCost(c.control, c.outBytes, 0));
        EXPECT_GE(said, 0.9 * taken) << said << " said, " << taken << " taken";
        EXPECT_LE(said, 1.2 * taken) << said << " said, " << taken << " taken";
        EXPECT_EQ(ended.load(), 0);
    }
}

// A device that answers at once (a stall) finishes its transfers as they
// are submitted; while nobody serves the event source, their completions
// wait in it, holding what the bus says a finished transfer costs.
TEST(SimTransferCost, FinishedTransfersWaitingForTheRunLoopHoldWhatTheBusSaysTheyCost)
{
    constexpr int kCount = 20000;
    SimulatedBus bus({deviceDescription(kLoopback, "loopback")});
    LoopThread loop;
    OpenDevice device = openDevice(bus, kLoopback, loop);
    loop.loop()->removeSource(device.source);

    std::vector<std::uint8_t> readBack(8);
    std::atomic<int> stalled{0};
    const Completion count = [&stalled](IOReturn result, std::uint32_t) {
        if (result == kIOUSBPipeStalled)
            ++stalled;
    };
    const std::size_t before = heapInUse();
    for (int i = 0; i < kCount; ++i) {
        DeviceRequest unknown;
        unknown.bmRequestType = 0xc0;
        unknown.bRequest = 0x77;
        unknown.wLength = static_cast<std::uint16_t>(readBack.size());
        unknown.pData = readBack.data();
        ASSERT_EQ(device.device->deviceRequestAsyncTO(unknown, count), kIOReturnSuccess);
    }
    const std::size_t after = heapInUse();
    EXPECT_EQ(device.source->pendingCount(), static_cast<std::size_t>(kCount));
    if (after < before + kCount * 32)
        GTEST_SKIP() << "the heap is not glibc's in this build";
    const double taken = static_cast<double>(after - before);
    const double said = static_cast<double>(kCount * bus.finishedTransferCost());
    EXPECT_GE(said, 0.9 * taken) << said << " said, " << taken << " taken";
    EXPECT_LE(said, 1.2 * taken) << said << " said, " << taken << " taken";

    // Served again, the source delivers every one of them.
    loop.loop()->addSource(device.source);
    for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         stalled.load() < kCount && std::chrono::steady_clock::now() < end;)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(stalled.load(), kCount);
}

} // namespace
