/*
 * Drives SimulatedBus through the host interfaces a USB client uses: discovery through
 * notification ports, registry properties and parents, the default pipe, bulk, interrupt and
 * isochronous transfers, hub port power, re-enumeration, and faults armed by text commands sent
 * through bus.command. Each test builds its own bus from device descriptions placed by locationID,
 * with a hub's children below it. Devices and interfaces are opened through the support helpers
 * with a LoopThread, so completions and notifications arrive on that thread. They are gathered by
 * a Recorder, whose waitFor blocks until a count is reached.
 */
#include "usb/sim/device_model.h"
#include "usb/sim/location.h"
#include "usb/sim/sim_bus.h"
#include "usb_test_support.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using namespace usbhost;
using namespace usbtest;
using usbsim::SimulatedBus;

// kChild is kHub's location with port 2 added as the next digit, which is what places it below the
// hub. kLoopback's path does not pass through the hub, so unplugging the hub leaves it in place.
constexpr std::uint32_t kHub = 0x14100000;
constexpr std::uint32_t kChild = 0x14120000;  // port 2 of the hub
constexpr std::uint32_t kLoopback = 0x14200000;
// Endpoint addresses of the loopback's bulk pair; the 0x80 bit marks IN, as in USB.
constexpr std::uint8_t kLoopbackOut = 0x01;
constexpr std::uint8_t kLoopbackIn = 0x81;

// A failed lookup is reported through the test expectation and yields 0, so the caller carries on.
std::uint64_t entryIdOf(const Service& service)
{
    std::uint64_t id = 0;
    EXPECT_EQ(service->getRegistryEntryID(id), kIOReturnSuccess);
    return id;
}

// Yields -1 when the session property is absent or not a number, so comparisons still run.
std::int64_t sessionOf(const Service& service)
{
    return numberValue(service->createProperty(kUSBSessionID)).value_or(-1);
}

// Arrivals and terminations seen through one notification port.
struct Watcher {
    // One notification as the Watcher saw it, with the thread its callback ran on, so tests can
    // check that it was the loop's thread.
    struct Event {
        std::string kind;  // "arrived" or "terminated"
        Service service;
        std::thread::id thread;
    };

    // The port's run loop source is added to the loop first, so both arrival and interest
    // callbacks run on the LoopThread. initial receives the services already present at
    // registration.
    Watcher(UsbHost& host, LoopThread& loop) : port(host.createNotificationPort())
    {
        loop.loop()->addSource(port->runLoopSource());
        EXPECT_EQ(port->addFirstMatchNotification(
                      kIOUSBDeviceClassName,
                      [this](ServiceIterator& arrived) {
                          // Drains every service the iterator holds; an empty Service ends the
                          // loop.
                          while (Service service = arrived.next())
                              events.add({"arrived", service, std::this_thread::get_id()});
                      },
                      initial),
                  kIOReturnSuccess);
        // Later arrivals are appended to the same iterator: drain it first.
        while (Service service = initial->next())
            present.push_back(service);
    }

    // Records only kIOMessageServiceIsTerminated for the watched service; any other interest
    // message is dropped.
    void watch(const Service& service)
    {
        std::unique_ptr<InterestNotification> notification;
        EXPECT_EQ(port->addGeneralInterestNotification(
                      service,
                      [this](const Service& gone, std::uint32_t message) {
                          if (message == kIOMessageServiceIsTerminated)
                              events.add({"terminated", gone, std::this_thread::get_id()});
                      },
                      notification),
                  kIOReturnSuccess);
        // The notification handle is kept in interests for the Watcher's lifetime rather than
        // dropped when watch returns.
        interests.push_back(std::move(notification));
    }

    std::unique_ptr<NotificationPort> port;
    std::shared_ptr<ServiceIterator> initial;
    std::vector<Service> present;  // what the iterator held at registration
    std::vector<std::unique_ptr<InterestNotification>> interests;
    Recorder<Event> events;
};

// The hub and the child below its port 2, plus the loopback beside them; the hub comes before the
// child it carries.
std::vector<usbsim::DeviceDescription> hubWithChild()
{
    return {deviceDescription(kHub, "hub"), deviceDescription(kLoopback, "loopback"),
            deviceDescription(kChild, "loopback")};
}

// ---- Discovery ---------------------------------------------------------------

TEST(SimDiscovery, DevicesPresentAtStartComeThroughTheFirstMatchIteratorHubsBeforeTheirDevices)
{
    SimulatedBus bus(hubWithChild());
    LoopThread loop;
    Watcher watcher(bus, loop);
    std::vector<std::uint32_t> found;
    for (const Service& service : watcher.present)
        found.push_back(locationOf(service));
    // The iterator yields the hub first and its child last.
    EXPECT_EQ(found, (std::vector<std::uint32_t>{kHub, kLoopback, kChild}));
    // Devices present at registration come only through initial, never also as arrival events.
    EXPECT_TRUE(watcher.events.snapshot().empty());
}

TEST(SimDiscovery, APlugArrivesThroughTheNotificationOnTheLoopThread)
{
    SimulatedBus bus({});
    LoopThread loop;
    Watcher watcher(bus, loop);
    EXPECT_TRUE(watcher.present.empty());
    // plug takes a JSON description and answers "ok". The arrival then reaches the callback on the
    // loop thread, not on the thread that sent the command.
    EXPECT_EQ(bus.command("plug " + deviceJson(kLoopback, "loopback")), "ok");
    const auto events = watcher.events.waitFor(1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, "arrived");
    EXPECT_EQ(locationOf(events[0].service), kLoopback);
    EXPECT_EQ(events[0].thread, loop.id());
}

TEST(SimDiscovery, UnplugDeliversTerminationAndTheServiceStaysReadable)
{
    SimulatedBus bus({deviceDescription(kLoopback, "loopback")});
    LoopThread loop;
    Watcher watcher(bus, loop);
    ASSERT_EQ(watcher.present.size(), 1u);
    const Service device = watcher.present[0];
    // The entry ID is read while the device is attached, so the lookup by ID can be compared
    // before and after the unplug.
    const std::uint64_t id = entryIdOf(device);
    watcher.watch(device);
    EXPECT_EQ(bus.getMatchingServiceByEntryID(id), device);

    EXPECT_EQ(bus.command("unplug " + usbsim::locationText(kLoopback)), "ok");
    const auto events = watcher.events.waitFor(1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, "terminated");
    EXPECT_EQ(events[0].service, device);
    EXPECT_EQ(events[0].thread, loop.id());
    // After termination the Service object is detached, yet its location is still readable.
    // Lookups by entry ID and by location both return null.
    EXPECT_FALSE(device->isAttached());
    EXPECT_EQ(locationOf(device), kLoopback);
    EXPECT_EQ(bus.getMatchingServiceByEntryID(id), nullptr);
    EXPECT_EQ(findDevice(bus, kLoopback), nullptr);

    // A detached service takes no new interest notifications: the registration is refused with
    // kIOReturnNotAttached.
    std::unique_ptr<InterestNotification> late;
    EXPECT_EQ(watcher.port->addGeneralInterestNotification(device, [](const Service&, std::uint32_t) {}, late),
              kIOReturnNotAttached);
}

TEST(SimDiscovery, UnplugOfAHubTakesEverythingBelowIt)
{
    SimulatedBus bus(hubWithChild());
    // Even without a LoopThread the command answers at once. The child goes with its hub, the
    // loopback stays, and the child cannot be plugged back while no hub sits above it.
    EXPECT_EQ(bus.command("unplug " + usbsim::locationText(kHub)), "ok");
    EXPECT_EQ(findDevice(bus, kChild), nullptr);
    EXPECT_NE(findDevice(bus, kLoopback), nullptr);
    EXPECT_EQ(bus.command("plug " + deviceJson(kChild, "loopback")),
              "error device at 0x14120000 lies below 0x14100000, where there is no hub");
}

// ---- Registry ------------------------------------------------------------------

TEST(SimRegistry, DevicePropertiesComeFromItsDescription)
{
    // The third argument adds JSON fields to the description. "speed": "full" is what the speed
    // property reports as 1, and the port number 2 matches kChild's place on the hub.
    SimulatedBus bus(
        {deviceDescription(kHub, "hub"),
         deviceDescription(kChild, "mass-storage",
                           R"("manufacturer": "Maker", "serial": "SN1", "bsdName": "disk7", "speed": "full")")});
    const Service device = findDevice(bus, kChild);
    ASSERT_TRUE(device);
    const std::pair<const char*, std::int64_t> numbers[] = {
        {kUSBDevicePropertyLocationID, kChild}, {kUSBVendorID, 0x1209}, {kUSBProductID, 1},
        {kUSBDeviceReleaseNumber, 0x100},       {kUSBDevicePropertySpeed, 1}, {kUSBDevicePortNumber, 2},
        {kUSBBCDUSB, 0x0200},                   {kUSBDeviceClass, 0},      {kUSBDeviceMaxPacketSize, 64},
    };
    for (const auto& [key, value] : numbers)
        EXPECT_EQ(numberValue(device->searchProperty(key, Plane::Service, true)), value) << key;
    EXPECT_EQ(stringValue(device->createProperty(kUSBVendorString)), "Maker");
    // The product string is "Test " followed by the model name from the description.
    EXPECT_EQ(stringValue(device->createProperty(kUSBProductString)), "Test mass-storage");
    EXPECT_EQ(stringValue(device->createProperty(kUSBSerialNumberString)), "SN1");
    // The bus assigns the address and the session, so the test only checks that they are positive.
    EXPECT_GT(numberValue(device->createProperty(kUSBDevicePropertyAddress)).value_or(0), 0);
    EXPECT_GT(sessionOf(device), 0);

    // The disk's name sits below the device: found only by a recursive search.
    EXPECT_FALSE(device->createProperty(kIOBSDNameKey));
    EXPECT_EQ(stringValue(device->searchProperty(kIOBSDNameKey, Plane::Service, true)), "disk7");

    // Parents: the hub, then the bus's controller, then nothing.
    for (Plane plane : {Plane::Service, Plane::Usb}) {
        // The same chain holds in both planes: the hub with class 9, then a controller with no
        // device class, whose own parent is null.
        const Service hub = device->parentEntry(plane);
        ASSERT_TRUE(hub);
        EXPECT_EQ(numberValue(hub->createProperty(kUSBDeviceClass)), 9);
        EXPECT_EQ(locationOf(hub), kHub);
        const Service controller = hub->parentEntry(plane);
        ASSERT_TRUE(controller);
        EXPECT_FALSE(controller->createProperty(kUSBDeviceClass));
        EXPECT_EQ(controller->parentEntry(plane), nullptr);
    }
    // Strings the description leaves out are not there.
    EXPECT_FALSE(findDevice(bus, kHub)->createProperty(kUSBSerialNumberString));
}

TEST(SimRegistry, PlugInsAreMadeOnlyForTheirKindOfService)
{
    SimulatedBus bus({deviceDescription(kLoopback, "loopback")});
    const Service device = findDevice(bus, kLoopback);
    std::unique_ptr<PlugIn> plugIn;
    // A plug-in is made only for the type that matches the service: an interface plug-in for a
    // device is unsupported. A null service is refused as a bad argument before that check.
    EXPECT_EQ(bus.createPlugInInterfaceForService(device, PlugInType::Interface, plugIn), kIOReturnUnsupported);
    EXPECT_EQ(bus.createPlugInInterfaceForService(nullptr, PlugInType::Device, plugIn), kIOReturnBadArgument);
    ASSERT_EQ(bus.createPlugInInterfaceForService(device, PlugInType::Device, plugIn), kIOReturnSuccess);
    std::shared_ptr<InterfaceInterface> wrong;
    // A device plug-in answers only the query for the device interface.
    EXPECT_EQ(plugIn->queryInterfaceInterface(wrong), kIOReturnUnsupported);
    std::shared_ptr<DeviceInterface> deviceInterface;
    EXPECT_EQ(plugIn->queryDeviceInterface(deviceInterface), kIOReturnSuccess);
    std::uint32_t location = 0;
    EXPECT_EQ(deviceInterface->getLocationID(location), kIOReturnSuccess);
    EXPECT_EQ(location, kLoopback);
}

// ---- Descriptors and the default pipe --------------------------------------------

DeviceRequest makeRequest(std::uint8_t type, std::uint8_t request, std::uint16_t value, std::uint16_t index,
                          std::vector<std::uint8_t>& data, std::uint32_t timeout)
{
    // wLength comes from data's size, so the caller's buffer sets the most an IN request may
    // return. Both time-outs take the one value.
    DeviceRequest r;
    r.bmRequestType = type;
    r.bRequest = request;
    r.wValue = value;
    r.wIndex = index;
    r.wLength = static_cast<std::uint16_t>(data.size());
    r.pData = data.data();
    r.noDataTimeout = timeout;
    r.completionTimeout = timeout;
    return r;
}

// A synchronous request; an IN request's data is cut to what came.
IOReturn request(DeviceInterface& device, std::uint8_t type, std::uint8_t request, std::uint16_t value,
                 std::uint16_t index, std::vector<std::uint8_t>& data, std::uint32_t timeout = 500)
{
    // Bit 0x80 of bmRequestType marks an IN request, and only a successful one is cut to wLenDone.
    // For example, a 1024-byte buffer asked for the configuration descriptor shrinks to that
    // descriptor's total length. OUT data keeps its size.
    DeviceRequest r = makeRequest(type, request, value, index, data, timeout);
    const IOReturn result = device.deviceRequestTO(r);
    if (result == kIOReturnSuccess && (type & 0x80))
        data.resize(r.wLenDone);
    return result;
}

TEST(SimDescriptors, TheDefaultPipeAnswersWhatTheGettersTell)
{
    SimulatedBus bus({deviceDescription(kLoopback, "loopback", R"("serial": "XY")")});
    std::unique_ptr<PlugIn> plugIn;
    ASSERT_EQ(bus.createPlugInInterfaceForService(findDevice(bus, kLoopback), PlugInType::Device, plugIn),
              kIOReturnSuccess);
    std::shared_ptr<DeviceInterface> device;
    ASSERT_EQ(plugIn->queryDeviceInterface(device), kIOReturnSuccess);

    std::vector<std::uint8_t> descriptor(18);
    // 0x80 with request 6 and wValue 0x0100 is the standard GET_DESCRIPTOR for the 18-byte device
    // descriptor.
    ASSERT_EQ(request(*device, 0x80, 6, 0x0100, 0, descriptor), kIOReturnSuccess);  // not opened: still answered
    ASSERT_EQ(descriptor.size(), 18u);
    std::uint16_t vendor = 0, product = 0;
    std::uint8_t deviceClass = 0, configurations = 0, serialIndex = 0;
    device->getDeviceVendor(vendor);
    device->getDeviceProduct(product);
    device->getDeviceClass(deviceClass);
    device->getNumberOfConfigurations(configurations);
    device->usbGetSerialNumberStringIndex(serialIndex);
    // Multi-byte fields are little-endian: idVendor is at bytes 8 and 9 and idProduct at 10 and
    // 11. bDeviceClass sits at 4, iSerialNumber at 16 and bNumConfigurations at 17.
    EXPECT_EQ(descriptor[8] | descriptor[9] << 8, vendor);
    EXPECT_EQ(descriptor[10] | descriptor[11] << 8, product);
    EXPECT_EQ(descriptor[4], deviceClass);
    EXPECT_EQ(descriptor[17], configurations);
    EXPECT_EQ(descriptor[16], serialIndex);

    std::vector<std::uint8_t> configuration;
    ASSERT_EQ(device->getConfigurationDescriptor(0, configuration), kIOReturnSuccess);
    // Only configuration index 0 exists; index 1 gives kIOUSBConfigNotFound.
    EXPECT_EQ(device->getConfigurationDescriptor(1, configuration), kIOUSBConfigNotFound);
    std::vector<std::uint8_t> requested(1024);
    // GET_DESCRIPTOR for configuration 0, given room for 1024 bytes, returns exactly the getter's
    // bytes, whose wTotalLength at bytes 2 and 3 equals their count.
    ASSERT_EQ(request(*device, 0x80, 6, 0x0200, 0, requested), kIOReturnSuccess);
    EXPECT_EQ(requested, configuration);
    EXPECT_EQ(configuration[2] | configuration[3] << 8, static_cast<int>(configuration.size()));

    std::vector<std::uint8_t> serial(255);
    // The string descriptor at the serial index, in language 0x0409: bLength 6, type 3, then "XY"
    // as UTF-16LE at two bytes per character.
    ASSERT_EQ(request(*device, 0x80, 6, 0x0300 | serialIndex, 0x0409, serial), kIOReturnSuccess);
    EXPECT_EQ(serial, (std::vector<std::uint8_t>{6, 3, 'X', 0, 'Y', 0}));

    // A high-speed device has a BOS with a Container ID capability.
    std::vector<std::uint8_t> bos(64);
    // Descriptor type 0x0f is the BOS. At least its 5-byte header must arrive, and its
    // wTotalLength must equal what came back.
    ASSERT_EQ(request(*device, 0x80, 6, 0x0f00, 0, bos), kIOReturnSuccess);
    ASSERT_GE(bos.size(), 5u);
    EXPECT_EQ(bos[2] | bos[3] << 8, static_cast<int>(bos.size()));

    std::vector<std::uint8_t> nothing(4);
    // A vendor request the loopback does not know is answered with a stall.
    EXPECT_EQ(request(*device, 0xc0, 0x33, 0, 0, nothing), kIOUSBPipeStalled);
}

// ---- Transfers -------------------------------------------------------------------

struct Captured {
    OpenDevice device;
    OpenInterface interface;
    // Pipe indexes are found by endpoint address; 0 means the endpoint was not found.
    std::uint8_t outPipe = 0;
    std::uint8_t inPipe = 0;
};

// Opens the device, then interface 0 with the same LoopThread, and looks up the loopback's bulk
// OUT and IN pipes.
Captured captureLoopback(SimulatedBus& bus, std::uint32_t location, LoopThread& loop)
{
    Captured c;
    c.device = openDevice(bus, location, loop);
    c.interface = openInterface(bus, *c.device.device, 0, loop);
    c.outPipe = pipeOf(*c.interface.interface, kLoopbackOut);
    c.inPipe = pipeOf(*c.interface.interface, kLoopbackIn);
    EXPECT_NE(c.outPipe, 0);
    EXPECT_NE(c.inPipe, 0);
    return c;
}

TEST(SimLoopback, BulkBytesComeBackInOrderThroughTheEventSourceOnTheLoopThread)
{
    SimulatedBus bus({deviceDescription(kLoopback, "loopback")});
    LoopThread loop;
    Captured c = captureLoopback(bus, kLoopback, loop);
    InterfaceInterface& interface = *c.interface.interface;

    Recorder<Done> reads;
    // The 5-byte read is queued before the write, so it takes the first 5 of the message's 15
    // bytes and the 64-byte read gets the other 10. Joined, the two give the message back.
    std::vector<std::uint8_t> first(5), second(64);
    ASSERT_EQ(interface.readPipeAsync(c.inPipe, first, recordInto(reads)), kIOReturnSuccess);
    const std::string message = "hello, loopback";
    Recorder<Done> writes;
    ASSERT_EQ(interface.writePipeAsync(c.outPipe, std::span(reinterpret_cast<const std::uint8_t*>(message.data()),
                                                             message.size()),
                                       recordInto(writes)),
              kIOReturnSuccess);
    ASSERT_EQ(interface.readPipeAsync(c.inPipe, second, recordInto(reads)), kIOReturnSuccess);

    const auto written = writes.waitFor(1);
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0].result, kIOReturnSuccess);
    EXPECT_EQ(written[0].actual, message.size());
    const auto read = reads.waitFor(2);
    ASSERT_EQ(read.size(), 2u);
    for (const Done& done : read) {
        EXPECT_EQ(done.result, kIOReturnSuccess);
        // Every completion runs on the loop thread, not on the thread that submitted.
        EXPECT_EQ(done.thread, loop.id());
    }
    EXPECT_EQ(read[0].actual, 5u);
    EXPECT_EQ(read[1].actual, message.size() - 5);
    EXPECT_EQ(std::string(first.begin(), first.end()) + std::string(second.begin(), second.begin() + read[1].actual),
              message);
}

// Adding the interface's source to this thread's loop takes it away from unused's loop, so the
// completion can only run while this thread runs its loop.
TEST(SimLoopback, ACompletionNeverRunsInsideTheCallThatSubmitted)
{
    SimulatedBus bus({deviceDescription(kLoopback, "loopback")});
    LoopThread unused;
    Captured c = captureLoopback(bus, kLoopback, unused);
    // Serve the interface's source on this very thread.
    RunLoop::current()->addSource(c.interface.source);
    bool done = false;
    const std::uint8_t byte = 7;
    ASSERT_EQ(c.interface.interface->writePipeAsync(c.outPipe, std::span(&byte, 1),
                                                    [&](IOReturn, std::uint32_t) { done = true; }),
              kIOReturnSuccess);
    EXPECT_FALSE(done);  // the result was known at once, but waits for the loop
    // runLoopUntil drives this thread's loop until done is set.
    EXPECT_TRUE(runLoopUntil([&] { return done; }));
    RunLoop::current()->removeSource(c.interface.source);
}

// One way to end a pending read, paired with the result the read must complete with.
struct PendingCase {
    const char* name;
    std::function<void(SimulatedBus&, Captured&)> act;
    IOReturn result;
};

TEST(SimTransfers, APendingReadEndsExactlyOnceWithTheResultOfWhatEndedIt)
{
    // A device-side stall gives kIOUSBPipeStalled. Abort, clearing a stall, an alternate setting,
    // a configuration, a reset or a capture gives kIOReturnAborted. Closing or releasing the
    // interface gives kIOReturnNotOpen, and an unplug gives kIOReturnNoDevice.
    const PendingCase cases[] = {
        {"stall", [](SimulatedBus& bus, Captured&) { EXPECT_EQ(bus.command("stall 0x14200000 0x81"), "ok"); },
         kIOUSBPipeStalled},
        {"abort", [](SimulatedBus&, Captured& c) { EXPECT_EQ(c.interface.interface->abortPipe(c.inPipe), kIOReturnSuccess); },
         kIOReturnAborted},
        {"clear stall", [](SimulatedBus&, Captured& c) { c.interface.interface->clearPipeStall(c.inPipe); },
         kIOReturnAborted},
        {"alternate setting", [](SimulatedBus&, Captured& c) { c.interface.interface->setAlternateInterface(0); },
         kIOReturnAborted},
        {"configuration", [](SimulatedBus&, Captured& c) { c.device.device->setConfiguration(1, false, true); },
         kIOReturnAborted},
        {"device reset", [](SimulatedBus&, Captured& c) { c.device.device->resetDevice(); }, kIOReturnAborted},
        {"capture re-enumeration",
         [](SimulatedBus&, Captured& c) { c.device.device->usbDeviceReEnumerate(kUSBReEnumerateCaptureDeviceMask); },
         kIOReturnAborted},
        {"interface closed", [](SimulatedBus&, Captured& c) { c.interface.interface->usbInterfaceClose(); },
         kIOReturnNotOpen},
        {"interface released", [](SimulatedBus&, Captured& c) { c.interface.interface.reset(); }, kIOReturnNotOpen},
        {"unplug", [](SimulatedBus& bus, Captured&) { EXPECT_EQ(bus.command("unplug 0x14200000"), "ok"); },
         kIOReturnNoDevice},
    };
    for (const PendingCase& pending : cases) {
        SCOPED_TRACE(pending.name);
        // Each case gets its own bus, held by pointer so it can be destroyed at the end while the
        // loop and the captured objects still live.
        auto bus = std::make_unique<SimulatedBus>(std::vector{deviceDescription(kLoopback, "loopback")});
        LoopThread loop;
        Captured c = captureLoopback(*bus, kLoopback, loop);
        Recorder<Done> reads;
        // Whatever ends it, the read must complete once with no bytes transferred.
        std::vector<std::uint8_t> buffer(64, 0xee);
        ASSERT_EQ(c.interface.interface->readPipeAsync(c.inPipe, buffer, recordInto(reads)), kIOReturnSuccess);
        pending.act(*bus, c);
        const auto done = reads.waitFor(1);
        ASSERT_EQ(done.size(), 1u);
        EXPECT_EQ(done[0].result, pending.result);
        EXPECT_EQ(done[0].actual, 0u);
        EXPECT_EQ(done[0].thread, loop.id());
        // Ending the bus ends nothing twice.
        bus.reset();
        EXPECT_EQ(reads.snapshot().size(), 1u);
    }
}

TEST(SimTransfers, ShutdownCompletesWhatIsStillPending)
{
    auto bus = std::make_unique<SimulatedBus>(std::vector{deviceDescription(kLoopback, "loopback")});
    LoopThread loop;
    Captured c = captureLoopback(*bus, kLoopback, loop);
    Recorder<Done> reads;
    std::vector<std::uint8_t> buffer(8);
    ASSERT_EQ(c.interface.interface->readPipeAsync(c.inPipe, buffer, recordInto(reads)), kIOReturnSuccess);
    // Destroying the bus with a read pending completes that read with kIOReturnNoDevice. The
    // interface object the test still holds then answers later calls the same way.
    bus.reset();
    const auto done = reads.waitFor(1);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].result, kIOReturnNoDevice);
    std::uint8_t number = 0;
    EXPECT_EQ(c.interface.interface->getInterfaceNumber(number), kIOReturnNoDevice);
}

TEST(SimTransfers, AHaltedEndpointStallsUntilClearedOnBothEnds)
{
    SimulatedBus bus({deviceDescription(kLoopback, "loopback")});
    LoopThread loop;
    Captured c = captureLoopback(bus, kLoopback, loop);
    InterfaceInterface& interface = *c.interface.interface;
    // The stall command halts the loopback's OUT endpoint on the device's side.
    ASSERT_EQ(bus.command("stall 0x14200000 0x01"), "ok");
    const std::uint8_t byte = 1;
    // Each write waits for its own completion before the next is sent.
    auto write = [&] {
        Recorder<Done> done;
        EXPECT_EQ(interface.writePipeAsync(c.outPipe, std::span(&byte, 1), recordInto(done)), kIOReturnSuccess);
        const auto results = done.waitFor(1);
        return results.empty() ? IOReturn{0} : results[0].result;
    };
    EXPECT_EQ(write(), kIOUSBPipeStalled);
    EXPECT_EQ(write(), kIOUSBPipeStalled);  // the host side stays halted
    ASSERT_EQ(interface.clearPipeStall(c.outPipe), kIOReturnSuccess);
    EXPECT_EQ(write(), kIOUSBPipeStalled);  // the device was not told
    // clearPipeStallBothEnds also clears the device's halt, and only then does a write go through.
    ASSERT_EQ(interface.clearPipeStallBothEnds(c.outPipe), kIOReturnSuccess);
    EXPECT_EQ(write(), kIOReturnSuccess);
}

TEST(SimTransfers, SubmissionsRefusedAtOnceSayWhy)
{
    SimulatedBus bus({deviceDescription(kLoopback, "loopback")});
    LoopThread loop;
    Captured c = captureLoopback(bus, kLoopback, loop);
    InterfaceInterface& interface = *c.interface.interface;
    std::vector<std::uint8_t> buffer(8);
    const Completion ignore = [](IOReturn, std::uint32_t) {};
    // These are refused at submission: pipe 9 does not exist, and reading the OUT pipe or writing
    // the IN pipe mismatches the direction.
    EXPECT_EQ(interface.readPipeAsync(9, buffer, ignore), kIOUSBUnknownPipeErr);
    EXPECT_EQ(interface.readPipeAsync(c.outPipe, buffer, ignore), kIOReturnBadArgument);
    EXPECT_EQ(interface.writePipeAsync(c.inPipe, buffer, ignore), kIOReturnBadArgument);

    // A second object cannot take an open interface; without an event
    // source nothing can be submitted.
    OpenInterface second;
    std::shared_ptr<ServiceIterator> interfaces;
    c.device.device->createInterfaceIterator(InterfaceRequest{}, interfaces);
    std::unique_ptr<PlugIn> plugIn;
    ASSERT_EQ(bus.createPlugInInterfaceForService(interfaces->next(), PlugInType::Interface, plugIn), kIOReturnSuccess);
    ASSERT_EQ(plugIn->queryInterfaceInterface(second.interface), kIOReturnSuccess);
    EXPECT_EQ(second.interface->usbInterfaceOpenSeize(), kIOReturnExclusiveAccess);
    EXPECT_EQ(second.interface->readPipeAsync(c.inPipe, buffer, ignore), kIOReturnNotOpen);
    ASSERT_EQ(interface.usbInterfaceClose(), kIOReturnSuccess);
    ASSERT_EQ(second.interface->usbInterfaceOpenSeize(), kIOReturnSuccess);
    // The second object is open now but was never given an event source, so submission fails with
    // kIOUSBNoAsyncPortErr.
    EXPECT_EQ(second.interface->readPipeAsync(c.inPipe, buffer, ignore), kIOUSBNoAsyncPortErr);
}

// The loopback's vendor request 1: 0x40 stores, 0xc0 reads back.
DeviceRequest vendorRequest(std::uint8_t type, std::vector<std::uint8_t>& data, std::uint32_t timeout)
{
    // wValue and wIndex are 0, so only type decides between storing and reading back.
    return makeRequest(type, 1, 0, 0, data, timeout);
}

TEST(SimTransfers, TheBusTimesOutAControlRequestTheDeviceDoesNotAnswer)
{
    SimulatedBus bus({deviceDescription(kLoopback, "loopback")});
    LoopThread loop;
    OpenDevice open = openDevice(bus, kLoopback, loop);
    // Nothing stored yet: the loopback does not answer its vendor read.
    std::vector<std::uint8_t> readBack(16);
    Recorder<Done> done;
    // With a time-out of 50 and nothing stored, the read completes with kIOUSBTransactionTimeout,
    // both asynchronously on the loop thread and for the synchronous call.
    ASSERT_EQ(open.device->deviceRequestAsyncTO(vendorRequest(0xc0, readBack, 50), recordInto(done)),
              kIOReturnSuccess);
    auto results = done.waitFor(1);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].result, kIOUSBTransactionTimeout);
    EXPECT_EQ(results[0].thread, loop.id());
    DeviceRequest sync = vendorRequest(0xc0, readBack, 50);
    EXPECT_EQ(open.device->deviceRequestTO(sync), kIOUSBTransactionTimeout);

    // A read without a time-out waits until data is stored.
    ASSERT_EQ(open.device->deviceRequestAsyncTO(vendorRequest(0xc0, readBack, 0), recordInto(done)),
              kIOReturnSuccess);
    // Storing three bytes completes the read that was waiting without a time-out, with 3 bytes and
    // the stored values.
    std::vector<std::uint8_t> stored = {1, 2, 3};
    DeviceRequest store = vendorRequest(0x40, stored, 500);
    ASSERT_EQ(open.device->deviceRequestTO(store), kIOReturnSuccess);
    results = done.waitFor(2);
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[1].result, kIOReturnSuccess);
    EXPECT_EQ(results[1].actual, 3u);
    EXPECT_EQ(std::vector<std::uint8_t>(readBack.begin(), readBack.begin() + 3), stored);

    // Endpoint 0 stalls the next request only.
    ASSERT_EQ(bus.command("stall 0x14200000 0"), "ok");
    DeviceRequest again = vendorRequest(0xc0, readBack, 500);
    EXPECT_EQ(open.device->deviceRequestTO(again), kIOUSBPipeStalled);
    // The stall was used up by one request, so the repeat succeeds and reads back the 3 bytes
    // stored earlier.
    EXPECT_EQ(open.device->deviceRequestTO(again), kIOReturnSuccess);
    EXPECT_EQ(again.wLenDone, 3u);
}

TEST(SimTransfers, AbortOfTheDefaultPipeAndCloseOfTheDeviceEndItsRequests)
{
    SimulatedBus bus({deviceDescription(kLoopback, "loopback")});
    LoopThread loop;
    OpenDevice open = openDevice(bus, kLoopback, loop);
    std::vector<std::uint8_t> readBack(4);
    Recorder<Done> done;
    ASSERT_EQ(open.device->deviceRequestAsyncTO(vendorRequest(0xc0, readBack, 0), recordInto(done)), kIOReturnSuccess);
    // Aborting pipe zero ends only the request pending at that moment, with kIOReturnAborted. The
    // request sent after it is ended by the close, with kIOReturnNotOpen.
    ASSERT_EQ(open.device->usbDeviceAbortPipeZero(), kIOReturnSuccess);
    ASSERT_EQ(open.device->deviceRequestAsyncTO(vendorRequest(0xc0, readBack, 0), recordInto(done)), kIOReturnSuccess);
    ASSERT_EQ(open.device->usbDeviceClose(), kIOReturnSuccess);
    const auto results = done.waitFor(2);
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].result, kIOReturnAborted);
    EXPECT_EQ(results[1].result, kIOReturnNotOpen);
    // After the close, a second close and any new request are both refused with kIOReturnNotOpen.
    EXPECT_EQ(open.device->usbDeviceClose(), kIOReturnNotOpen);
    EXPECT_EQ(open.device->deviceRequestAsyncTO(vendorRequest(0xc0, readBack, 0), recordInto(done)), kIOReturnNotOpen);
}

// ---- Interrupt and isochronous ------------------------------------------------------

TEST(SimInterrupt, EachReadTakesTheNextReport)
{
    // The interrupt model at full speed has an interrupt IN endpoint with 8-byte packets and an
    // interval of 10.
    SimulatedBus bus({deviceDescription(kLoopback, "interrupt", R"("speed": "full")")});
    LoopThread loop;
    OpenDevice open = openDevice(bus, kLoopback, loop);
    OpenInterface interface = openInterface(bus, *open.device, 0, loop);
    const std::uint8_t pipe = pipeOf(*interface.interface, usbsim::kInterruptIn);
    ASSERT_NE(pipe, 0);
    PipeProperties properties;
    ASSERT_EQ(interface.interface->getPipeProperties(pipe, properties), kIOReturnSuccess);
    EXPECT_EQ(properties.transferType, kUSBInterrupt);
    EXPECT_EQ(properties.maxPacketSize, 8);
    EXPECT_EQ(properties.interval, 10);

    // The buffers are prefilled with 0xff, so the zeros after the first byte prove that all 8
    // bytes were written. Report n starts with n, in submission order.
    std::vector<std::vector<std::uint8_t>> reports(3, std::vector<std::uint8_t>(8, 0xff));
    Recorder<Done> done;
    for (auto& report : reports)
        ASSERT_EQ(interface.interface->readPipeAsync(pipe, report, recordInto(done)), kIOReturnSuccess);
    const auto results = done.waitFor(3);
    ASSERT_EQ(results.size(), 3u);
    for (std::uint8_t n = 0; n < 3; ++n) {
        EXPECT_EQ(results[n].result, kIOReturnSuccess);
        EXPECT_EQ(results[n].actual, 8u);
        EXPECT_EQ(reports[n], (std::vector<std::uint8_t>{n, 0, 0, 0, 0, 0, 0, 0}));
    }
}

TEST(SimIsochronous, FramesCompleteWithTheirOwnLengthsAndStatuses)
{
    SimulatedBus bus({deviceDescription(kLoopback, "isochronous")});
    LoopThread loop;
    OpenDevice open = openDevice(bus, kLoopback, loop);
    OpenInterface interface = openInterface(bus, *open.device, 0, loop);
    InterfaceInterface& iso = *interface.interface;
    std::uint8_t endpoints = 9;
    ASSERT_EQ(iso.getNumEndpoints(endpoints), kIOReturnSuccess);
    EXPECT_EQ(endpoints, 0);  // alternate setting 0 has none
    // Alternate setting 1 carries the isochronous IN and OUT endpoints.
    ASSERT_EQ(iso.setAlternateInterface(1), kIOReturnSuccess);
    const std::uint8_t inPipe = pipeOf(iso, usbsim::kIsochronousIn);
    const std::uint8_t outPipe = pipeOf(iso, usbsim::kIsochronousOut);
    ASSERT_NE(inPipe, 0);
    ASSERT_NE(outPipe, 0);

    std::uint64_t now = 0;
    ASSERT_EQ(open.device->getBusFrameNumber(now), kIOReturnSuccess);
    // Both transfers are scheduled to start 4 frames after the current bus frame.
    const std::uint64_t start = now + 4;
    constexpr std::uint16_t kAsked = 176;
    // Each of the 8 frames asks for 176 bytes, and frame i's data lands at i * 176 in buffer,
    // whatever its actual count.
    std::vector<IsocFrame> frames(8, IsocFrame{0, kAsked, 0});
    std::vector<std::uint8_t> buffer(kAsked * frames.size(), 0xee);
    Recorder<Done> done;
    ASSERT_EQ(iso.readIsochPipeAsync(inPipe, buffer, start, frames, recordInto(done)), kIOReturnSuccess);
    std::vector<IsocFrame> outFrames(2, IsocFrame{0, 100, 0});
    std::vector<std::uint8_t> outData(200, 1);
    ASSERT_EQ(iso.writeIsochPipeAsync(outPipe, outData, start, outFrames, recordInto(done)), kIOReturnSuccess);

    const auto results = done.waitFor(2);
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].result, kIOReturnSuccess);
    EXPECT_EQ(results[0].thread, loop.id());
    for (std::size_t i = 0; i < frames.size(); ++i) {
        SCOPED_TRACE(i);
        // The model's data for a frame is taken from usbsim::isochronousInFrame. Less than asked
        // is an underrun; more is an overrun cut to 176. For example, 192 offered bytes give 176
        // and kIOReturnOverrun.
        const std::vector<std::uint8_t> offered = usbsim::isochronousInFrame(start + i);
        const std::size_t expected = std::min<std::size_t>(offered.size(), kAsked);
        EXPECT_EQ(frames[i].frActCount, expected);
        EXPECT_EQ(frames[i].frStatus, offered.size() < kAsked   ? kIOReturnUnderrun
                                      : offered.size() > kAsked ? kIOReturnOverrun
                                                                : kIOReturnSuccess);
        EXPECT_TRUE(std::equal(offered.begin(), offered.begin() + static_cast<std::ptrdiff_t>(expected),
                               buffer.begin() + static_cast<std::ptrdiff_t>(i * kAsked)));
    }
    // Both OUT frames send their full 100 bytes.
    for (const IsocFrame& frame : outFrames) {
        EXPECT_EQ(frame.frStatus, kIOReturnSuccess);
        EXPECT_EQ(frame.frActCount, 100);
    }

    const Completion ignore = [](IOReturn, std::uint32_t) {};
    // A start 5000 frames ahead is refused as too new. A frame asking for 193 bytes, and a plain
    // read on the isochronous pipe, are bad arguments.
    EXPECT_EQ(iso.readIsochPipeAsync(inPipe, buffer, now + 5000, frames, ignore), kIOReturnIsoTooNew);
    std::vector<IsocFrame> tooBig(1, IsocFrame{0, 193, 0});
    EXPECT_EQ(iso.readIsochPipeAsync(inPipe, buffer, now + 10, tooBig, ignore), kIOReturnBadArgument);
    EXPECT_EQ(iso.readPipeAsync(inPipe, buffer, ignore), kIOReturnBadArgument);
}

// ---- Hubs and re-enumeration ---------------------------------------------------------

std::uint16_t portStatus(DeviceInterface& hub, std::uint8_t port)
{
    // 0xa3 with request 0 is GET_STATUS for the port in wIndex. Only the first two bytes, the
    // little-endian port status, are returned.
    std::vector<std::uint8_t> status(4);
    EXPECT_EQ(request(hub, 0xa3, 0, 0, port, status), kIOReturnSuccess);
    return static_cast<std::uint16_t>(status[0] | status[1] << 8);
}

TEST(SimHub, PortPowerOffTakesTheChildAwayAndOnBringsItBackAtTheSameLocation)
{
    SimulatedBus bus(hubWithChild());
    LoopThread loop;
    Watcher watcher(bus, loop);
    const Service child = findDevice(bus, kChild);
    ASSERT_TRUE(child);
    watcher.watch(child);
    OpenDevice hub = openDevice(bus, kHub, loop);

    std::vector<std::uint8_t> descriptor(71);
    // 0xa0 GET_DESCRIPTOR with type 0x29 reads the hub descriptor, with room for 71 bytes.
    ASSERT_EQ(request(*hub.device, 0xa0, 6, 0x2900, 0, descriptor), kIOReturnSuccess);
    EXPECT_EQ(descriptor[2], 4);  // bNbrPorts
    EXPECT_EQ(portStatus(*hub.device, 2), 0x0503);  // power, high speed, enabled, connected
    EXPECT_EQ(portStatus(*hub.device, 3), 0x0100);  // power only

    std::vector<std::uint8_t> none;
    ASSERT_EQ(request(*hub.device, 0x23, 1, 8, 2, none), kIOReturnSuccess);  // CLEAR_FEATURE(PORT_POWER)
    auto events = watcher.events.waitFor(1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, "terminated");
    EXPECT_EQ(events[0].service, child);
    // Powering port 2 off terminates the child through the Watcher and removes it from the bus;
    // the port status then reads all zero.
    EXPECT_EQ(findDevice(bus, kChild), nullptr);
    EXPECT_EQ(portStatus(*hub.device, 2), 0x0000);

    ASSERT_EQ(request(*hub.device, 0x23, 3, 8, 2, none), kIOReturnSuccess);  // SET_FEATURE(PORT_POWER)
    events = watcher.events.waitFor(2);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].kind, "arrived");
    EXPECT_EQ(locationOf(events[1].service), kChild);
    // The child comes back at the same location, but as a new registry entry with a larger session
    // ID.
    EXPECT_NE(entryIdOf(events[1].service), entryIdOf(child));
    EXPECT_GT(sessionOf(events[1].service), sessionOf(child));
    EXPECT_EQ(portStatus(*hub.device, 2), 0x0503);
}

TEST(SimHub, AnswersOnlyTheHubClassRequestsOfAUsb2Hub)
{
    SimulatedBus bus(hubWithChild());
    LoopThread loop;
    OpenDevice hub = openDevice(bus, kHub, loop);
    std::vector<std::uint8_t> status(4, 0xff);
    // The hub's own GET_STATUS answers with four zero bytes.
    EXPECT_EQ(request(*hub.device, 0xa0, 0, 0, 0, status), kIOReturnSuccess);  // GET_STATUS (hub)
    EXPECT_EQ(status, std::vector<std::uint8_t>(4, 0));
    std::vector<std::uint8_t> none;
    struct Refused {
        std::uint8_t type;
        std::uint8_t request;
        std::uint16_t value;
        std::uint16_t index;
    };
    for (const Refused& r : {Refused{0x20, 3, 0, 0},   // SET_FEATURE of the hub
                             Refused{0x20, 1, 1, 0},   // CLEAR_FEATURE of the hub
                             Refused{0x23, 3, 4, 2},   // SET_FEATURE(PORT_RESET)
                             Refused{0x23, 1, 16, 2},  // CLEAR_FEATURE(C_PORT_CONNECTION)
                             Refused{0x23, 3, 8, 5},   // PORT_POWER of a port it lacks
                             Refused{0x23, 3, 8, 0},   // ...or port 0
                             Refused{0x23, 7, 0, 1}})  // SET_DESCRIPTOR to a port
        EXPECT_EQ(request(*hub.device, r.type, r.request, r.value, r.index, none), kIOUSBPipeStalled)
            << int(r.type) << " " << int(r.request) << " " << r.value << " " << r.index;
    EXPECT_NE(findDevice(bus, kChild), nullptr);  // nothing was switched
    // GET_STATUS for port 5, beyond the hub's four ports, stalls too.
    EXPECT_EQ(request(*hub.device, 0xa3, 0, 0, 5, status), kIOUSBPipeStalled);
}

TEST(SimHub, AContainerIdGivesTheHubABosDescriptorWithIt)
{
    // The ID bytes run from 0xa0 to 0xaf, so the match below cannot pass on zeros.
    std::array<std::uint8_t, 16> id{};
    for (std::size_t i = 0; i < id.size(); ++i)
        id[i] = static_cast<std::uint8_t>(0xa0 + i);
    // Full speed is chosen so the test does not rest on the BOS that a high-speed device has
    // anyway.
    usbsim::DeviceDescription full = deviceDescription(kHub, "hub");
    full.speed = usbsim::Speed::Full;
    full.containerId = id;
    SimulatedBus bus({full});
    LoopThread loop;
    OpenDevice hub = openDevice(bus, kHub, loop);
    std::vector<std::uint8_t> bos(64);
    ASSERT_EQ(request(*hub.device, 0x80, 6, 0x0f00, 0, bos), kIOReturnSuccess);
    ASSERT_EQ(bos[1], 0x0f);
    const std::size_t total = bos[2];
    bool found = false;
    // Walks the capabilities after the 5-byte BOS header, stepping by each one's bLength. Type 4
    // is Container ID, whose 16 ID bytes start at offset+4; its 20 bytes must fit within the
    // total. For example, a first capability at 5 ends at 25.
    for (std::size_t offset = 5; offset + 20 <= total; offset += bos[offset]) {
        if (bos[offset + 2] == 4) {
            found = std::equal(id.begin(), id.end(), bos.begin() + static_cast<std::ptrdiff_t>(offset + 4));
            break;
        }
    }
    EXPECT_TRUE(found);
}

TEST(SimReEnumeration, CaptureKeepsTheEntryAndHandBackComesBackAsANewOne)
{
    SimulatedBus bus({deviceDescription(kLoopback, "loopback")});
    LoopThread loop;
    Watcher watcher(bus, loop);
    ASSERT_EQ(watcher.present.size(), 1u);
    const Service device = watcher.present[0];
    watcher.watch(device);
    OpenDevice open = openDevice(bus, kLoopback, loop);

    // Capture keeps the same attached registry entry but leaves it unconfigured, with no
    // interfaces until setConfiguration(1) is called.
    ASSERT_EQ(open.device->usbDeviceReEnumerate(kUSBReEnumerateCaptureDeviceMask), kIOReturnSuccess);
    EXPECT_TRUE(device->isAttached());
    EXPECT_EQ(findDevice(bus, kLoopback), device);
    std::shared_ptr<ServiceIterator> interfaces;
    ASSERT_EQ(open.device->createInterfaceIterator(InterfaceRequest{}, interfaces), kIOReturnSuccess);
    EXPECT_TRUE(interfaces->empty());  // unconfigured until its new owner chooses
    ASSERT_EQ(open.device->setConfiguration(1, false, true), kIOReturnSuccess);
    ASSERT_EQ(open.device->createInterfaceIterator(InterfaceRequest{}, interfaces), kIOReturnSuccess);
    EXPECT_FALSE(interfaces->empty());

    // Handed back while open: it leaves when it is closed.
    ASSERT_EQ(open.device->usbDeviceReEnumerate(0), kIOReturnSuccess);
    // Handed back with 0 while still open, the device stays attached. The close then terminates
    // the old entry, and a new one arrives at the same location with a new entry ID and session.
    EXPECT_TRUE(device->isAttached());
    ASSERT_EQ(open.device->usbDeviceClose(), kIOReturnSuccess);
    const auto events = watcher.events.waitFor(2);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].kind, "terminated");
    EXPECT_EQ(events[1].kind, "arrived");
    EXPECT_EQ(locationOf(events[1].service), kLoopback);
    EXPECT_NE(entryIdOf(events[1].service), entryIdOf(device));
    EXPECT_NE(sessionOf(events[1].service), sessionOf(device));
    std::uint8_t deviceClass = 0;
    // The old device interface now answers kIOReturnNoDevice.
    EXPECT_EQ(open.device->getDeviceClass(deviceClass), kIOReturnNoDevice);
}

// ---- Faults armed by commands -----------------------------------------------------------

TEST(SimFaults, BusyRefusesSeizingAndFailArmsTheNextCallOnly)
{
    SimulatedBus bus({deviceDescription(kLoopback, "loopback")});
    std::unique_ptr<PlugIn> plugIn;
    ASSERT_EQ(bus.createPlugInInterfaceForService(findDevice(bus, kLoopback), PlugInType::Device, plugIn),
              kIOReturnSuccess);
    std::shared_ptr<DeviceInterface> device;
    ASSERT_EQ(plugIn->queryDeviceInterface(device), kIOReturnSuccess);

    // busy with 60000 makes seizing fail with kIOReturnExclusiveAccess; busy with 0 lifts it.
    ASSERT_EQ(bus.command("busy 0x14200000 60000"), "ok");
    EXPECT_EQ(device->usbDeviceOpenSeize(), kIOReturnExclusiveAccess);
    ASSERT_EQ(bus.command("busy 0x14200000 0"), "ok");

    // fail arms a result for the next call of one named operation only. The result may be given as
    // a name or as a number, and 0xe00002bc arms kIOReturnError.
    ASSERT_EQ(bus.command("fail 0x14200000 usbDeviceOpenSeize kIOReturnNotResponding"), "ok");
    ASSERT_EQ(bus.command("fail 0x14200000 getBusFrameNumber 0xe00002bc"), "ok");
    EXPECT_EQ(device->usbDeviceOpenSeize(), kIOReturnNotResponding);
    EXPECT_EQ(device->usbDeviceOpenSeize(), kIOReturnSuccess);
    std::uint64_t frame = 0;
    EXPECT_EQ(device->getBusFrameNumber(frame), kIOReturnError);
    EXPECT_EQ(device->getBusFrameNumber(frame), kIOReturnSuccess);
}

TEST(SimFaults, CommandsAnswerWhatIsWrongWithThem)
{
    SimulatedBus bus({deviceDescription(kLoopback, "loopback")});
    // Each bad command gets its own error text. The last one is refused because kLoopback's
    // location is already taken.
    const std::pair<const char*, const char*> cases[] = {
        {"", "error empty command"},
        {"frobnicate 1", "error unknown command \"frobnicate\""},
        {"unplug 0x14300000", "error no device at 0x14300000"},
        {"unplug kettle", "error \"kettle\" is not a locationID"},
        {"stall 0x14200000 0x85", "error the device has no endpoint 0x85"},
        {"stall 0x14200000 x", "error \"x\" is not an endpoint address"},
        {"busy 0x14200000 soon", "error \"soon\" is not a number of milliseconds"},
        {"fail 0x14200000 explode 0xe00002bc", "error unknown operation \"explode\""},
        {"fail 0x14200000 resetDevice 0", "error \"0\" is not a failure result"},
        {"plug {", "error not valid JSON"},
        {"plug {\"locationID\": 1}", "error locationID 0x00000001 has no port in its path"},
        {"plug {\"locationID\": \"0x14200000\", \"vendorId\": 1, \"productId\": 1, \"bcdDevice\": 1, \"speed\": \"low\", "
         "\"model\": \"loopback\"}",
         "error two devices at 0x14200000"},
    };
    for (const auto& [line, answer] : cases)
        EXPECT_EQ(bus.command(line), answer) << line;
}

} // namespace
