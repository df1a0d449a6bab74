/*
 * Test helpers for the USB host layer on the simulated bus. LoopThread serves a run loop on its
 * own thread, and Recorder collects transfer completions from whatever thread delivers them.
 * deviceJson and deviceDescription build simulated devices. findDevice, openDevice, openInterface
 * and pipeOf lead from the host's services to an opened device, then an opened interface, then a
 * pipe number, in that order. Each open attaches its event source to a LoopThread's loop, so
 * asynchronous completions arrive on that thread.
 */
#include "usb_test_support.h"

#include "usb/sim/location.h"

namespace usbtest {

using namespace usbhost;

LoopThread::LoopThread()
{
    // These locals are used by the new thread only inside its locked block, and the constructor's
    // frame ends once it returns.
    std::mutex mutex;
    std::condition_variable ready;
    std::shared_ptr<RunLoop> loop;
    thread_ = std::thread([&, this] {
        {
            std::lock_guard lock(mutex);
            loop = RunLoop::current();
            ready.notify_all();
        }
        // The loop is served in 1 s slices, with stopping_ checked between slices.
        while (!stopping_)
            runCurrentLoop(std::chrono::seconds(1), false);
    });
    std::unique_lock lock(mutex);
    ready.wait(lock, [&] { return loop != nullptr; });
    loop_ = loop;
}

LoopThread::~LoopThread()
{
    // The flag is set before stop() so that the interrupted slice leads out of the while;
    // otherwise join could wait out another 1 s slice.
    stopping_ = true;
    loop_->stop();
    thread_.join();
}

Completion recordInto(Recorder<Done>& recorder)
{
    // The recorder is captured by reference and must outlive every use of the completion; the
    // thread id lets tests check which thread delivered it.
    return [&recorder](IOReturn result, std::uint32_t actual) {
        recorder.add(Done{result, actual, std::this_thread::get_id()});
    };
}

bool runLoopUntil(const std::function<bool()>& predicate)
{
    // The predicate is checked before each 200 ms slice, so one that already holds returns true
    // without serving the loop; a false return means 10 s passed.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!predicate()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        runCurrentLoop(std::chrono::milliseconds(200), true);
    }
    return true;
}

std::string deviceJson(std::uint32_t location, const std::string& model, const std::string& extra)
{
    std::string json = "{\"locationID\": \"" + usbsim::locationText(location) +
                       "\", \"vendorId\": \"0x1209\", \"productId\": \"0x0001\", \"bcdDevice\": \"0x0100\", "
                       "\"speed\": \"high\", \"product\": \"Test " + model + "\", \"model\": \"" + model + "\"";
    // Defaults are added only when extra lacks the key: a hub gets four ports and mass storage
    // gets a bsdName. extra is appended as raw JSON members, so deviceJson(loc, "hub") ends with
    // ", \"ports\": 4}".
    if (model == "hub" && extra.find("\"ports\"") == std::string::npos)
        json += ", \"ports\": 4";
    if (model == "mass-storage" && extra.find("\"bsdName\"") == std::string::npos)
        json += ", \"bsdName\": \"disk9\"";
    if (!extra.empty())
        json += ", " + extra;
    return json + "}";
}

usbsim::DeviceDescription deviceDescription(std::uint32_t location, const std::string& model, const std::string& extra)
{
    std::string fault;
    std::optional<usbsim::DeviceDescription> description =
        usbsim::parseDeviceDescription(deviceJson(location, model, extra), fault);
    // A parse failure is a non-fatal test failure carrying the parser's message, and the caller
    // gets a default-constructed description.
    EXPECT_TRUE(description) << fault;
    return description.value_or(usbsim::DeviceDescription{});
}

std::uint32_t locationOf(const Service& service)
{
    // A missing or non-numeric location property gives 0.
    return static_cast<std::uint32_t>(
        numberValue(service->createProperty(kUSBDevicePropertyLocationID)).value_or(0));
}

Service findDevice(UsbHost& host, std::uint32_t location)
{
    auto iterator = host.getMatchingServices(kIOUSBDeviceClassName);
    // The first device whose location matches is returned.
    while (Service service = iterator->next()) {
        if (locationOf(service) == location)
            return service;
    }
    return nullptr;
}

OpenDevice openDevice(UsbHost& host, std::uint32_t location, LoopThread& loop)
{
    OpenDevice open;
    open.service = findDevice(host, location);
    EXPECT_TRUE(open.service) << "no device at " << usbsim::locationText(location);
    // The earlier EXPECT does not stop the test, so a missing device returns an OpenDevice with
    // all members empty.
    if (!open.service)
        return open;
    std::unique_ptr<PlugIn> plugIn;
    EXPECT_EQ(host.createPlugInInterfaceForService(open.service, PlugInType::Device, plugIn), kIOReturnSuccess);
    EXPECT_EQ(plugIn->queryDeviceInterface(open.device), kIOReturnSuccess);
    EXPECT_EQ(open.device->usbDeviceOpenSeize(), kIOReturnSuccess);
    EXPECT_EQ(open.device->createDeviceAsyncEventSource(open.source), kIOReturnSuccess);
    // Completions for this device's asynchronous requests are delivered on the loop thread.
    loop.loop()->addSource(open.source);
    return open;
}

OpenInterface openInterface(UsbHost& host, DeviceInterface& device, std::uint8_t number, LoopThread& loop)
{
    OpenInterface open;
    std::shared_ptr<ServiceIterator> interfaces;
    EXPECT_EQ(device.createInterfaceIterator(InterfaceRequest{}, interfaces), kIOReturnSuccess);
    while (Service service = interfaces->next()) {
        // Interfaces whose number property differs or is absent are skipped, and the first match
        // is opened.
        if (numberValue(service->createProperty(kUSBInterfaceNumber)) != number)
            continue;
        std::unique_ptr<PlugIn> plugIn;
        EXPECT_EQ(host.createPlugInInterfaceForService(service, PlugInType::Interface, plugIn), kIOReturnSuccess);
        EXPECT_EQ(plugIn->queryInterfaceInterface(open.interface), kIOReturnSuccess);
        EXPECT_EQ(open.interface->usbInterfaceOpenSeize(), kIOReturnSuccess);
        EXPECT_EQ(open.interface->createInterfaceAsyncEventSource(open.source), kIOReturnSuccess);
        loop.loop()->addSource(open.source);
        return open;
    }
    ADD_FAILURE() << "no interface " << int(number);
    return open;
}

std::uint8_t pipeOf(InterfaceInterface& interface, std::uint8_t endpoint)
{
    std::uint8_t count = 0;
    interface.getNumEndpoints(count);
    // Pipes are numbered from 1 to count. Each pipe's endpoint address is rebuilt as number plus
    // 0x80 for IN, so number 1 IN gives 0x81, which then matches endpoint 0x81.
    for (std::uint8_t pipe = 1; pipe <= count; ++pipe) {
        PipeProperties properties;
        if (interface.getPipeProperties(pipe, properties) != kIOReturnSuccess)
            continue;
        const std::uint8_t address = properties.number | (properties.direction == kUSBIn ? 0x80 : 0);
        if (address == endpoint)
            return pipe;
    }
    return 0;
}

} // namespace usbtest
