/*
 * Builds a simulated bus holding one loopback device, then opens, in order, a device plug-in, its
 * DeviceInterface, the first interface service, an interface plug-in and its InterfaceInterface.
 * It then maps the name of each host-layer call to a lambda that makes that call on those objects.
 * The check runs both ways. Every mapped name must appear in usbsim::failableOperations(). Every
 * failable name must have a lambda that returns kIOReturnNotResponding after a "fail" command arms
 * that name. The lambdas capture by reference, so every object and out-parameter they touch is
 * declared before the map and lives until the test ends.
 */
#include "usb/sim/sim_bus.h"
#include "usb_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>

namespace {

using namespace usbhost;
using namespace usbtest;
using usbsim::SimulatedBus;

// Must equal the location written into the "fail" command string below; changing one without the
// other makes every armed failure miss the device.
constexpr std::uint32_t kLoopback = 0x14200000;

// Every name "fail" accepts makes the call of that name fail, and every call
// the host layer can be made to fail has its name accepted: a name with no
// call checking it, or a call checking another's name, shows here.
TEST(SimFaults, EveryFailableOperationFailsTheCallOfItsName)
{
    // Whatever a call that wrongly went ahead submitted outlives the bus.
    std::vector<std::uint8_t> buffer(8);
    // A single frame entry, shared by both isochronous calls, which receive it as an array of one.
    IsocFrame frames[1] = {{0, 8, 0}};
    // The request's fields are set before any call is armed, so deviceRequestTO and
    // deviceRequestAsyncTO receive a well-formed request whichever of them is tested.
    DeviceRequest request{};
    request.bmRequestType = 0x80;  // GET_STATUS of the device
    // Two bytes fit in the 8-byte buffer that pData points to.
    request.wLength = 2;
    request.pData = buffer.data();
    // Completions that do nothing; an asynchronous call that went ahead despite the failure would
    // invoke this and change nothing the test checks.
    const Completion ignore = [](IOReturn, std::uint32_t) {};

    SimulatedBus bus({deviceDescription(kLoopback, "loopback")});
    const Service service = findDevice(bus, kLoopback);
    // Each ASSERT here ends the test early, so no lambda below can dereference a null service,
    // plug-in or interface.
    ASSERT_TRUE(service);
    std::unique_ptr<PlugIn> devicePlugIn;
    ASSERT_EQ(bus.createPlugInInterfaceForService(service, PlugInType::Device, devicePlugIn), kIOReturnSuccess);
    std::shared_ptr<DeviceInterface> device;
    ASSERT_EQ(devicePlugIn->queryDeviceInterface(device), kIOReturnSuccess);
    std::shared_ptr<ServiceIterator> interfaces;
    ASSERT_EQ(device->createInterfaceIterator(InterfaceRequest{}, interfaces), kIOReturnSuccess);
    // Only the first interface the iterator yields is used.
    const Service interfaceService = interfaces->next();
    ASSERT_TRUE(interfaceService);
    std::unique_ptr<PlugIn> interfacePlugIn;
    ASSERT_EQ(bus.createPlugInInterfaceForService(interfaceService, PlugInType::Interface, interfacePlugIn),
              kIOReturnSuccess);
    std::shared_ptr<InterfaceInterface> interface;
    ASSERT_EQ(interfacePlugIn->queryInterfaceInterface(interface), kIOReturnSuccess);

    // Out-parameters shared by the lambdas; only the returned IOReturn is checked, so their
    // contents after a call never matter.
    std::uint8_t byte = 0;
    std::uint16_t word = 0;
    std::uint32_t location = 0;
    std::uint64_t frame = 0;
    std::vector<std::uint8_t> descriptor;
    std::shared_ptr<ServiceIterator> iterator;
    std::shared_ptr<EventSource> source;
    PipeProperties properties;
    // A std::map keeps the names sorted, so the first loop reports missing names in alphabetical
    // order.
    const std::map<std::string, std::function<IOReturn()>> calls = {
        {"createPlugInInterfaceForService",
         [&] {
             // A fresh local plug-in, so the devicePlugIn the other lambdas rely on is left as it
             // is.
             std::unique_ptr<PlugIn> plugIn;
             return bus.createPlugInInterfaceForService(service, PlugInType::Device, plugIn);
         }},
        {"queryDeviceInterface",
         [&] {
             // Queried into a local so that device, which later lambdas use, is not replaced.
             std::shared_ptr<DeviceInterface> other;
             return devicePlugIn->queryDeviceInterface(other);
         }},
        {"queryInterfaceInterface",
         [&] {
             // Queried into a local so that interface, which later lambdas use, is not replaced.
             std::shared_ptr<InterfaceInterface> other;
             return interfacePlugIn->queryInterfaceInterface(other);
         }},
        {"getDeviceClass", [&] { return device->getDeviceClass(byte); }},
        {"getDeviceSubClass", [&] { return device->getDeviceSubClass(byte); }},
        {"getDeviceProtocol", [&] { return device->getDeviceProtocol(byte); }},
        {"getDeviceVendor", [&] { return device->getDeviceVendor(word); }},
        {"getDeviceProduct", [&] { return device->getDeviceProduct(word); }},
        {"getDeviceReleaseNumber", [&] { return device->getDeviceReleaseNumber(word); }},
        {"usbGetManufacturerStringIndex", [&] { return device->usbGetManufacturerStringIndex(byte); }},
        {"usbGetProductStringIndex", [&] { return device->usbGetProductStringIndex(byte); }},
        {"usbGetSerialNumberStringIndex", [&] { return device->usbGetSerialNumberStringIndex(byte); }},
        {"getNumberOfConfigurations", [&] { return device->getNumberOfConfigurations(byte); }},
        {"getLocationID", [&] { return device->getLocationID(location); }},
        {"getConfigurationDescriptor", [&] { return device->getConfigurationDescriptor(0, descriptor); }},
        {"getBusFrameNumber", [&] { return device->getBusFrameNumber(frame); }},
        {"usbDeviceOpenSeize", [&] { return device->usbDeviceOpenSeize(); }},
        {"usbDeviceClose", [&] { return device->usbDeviceClose(); }},
        {"usbDeviceReEnumerate", [&] { return device->usbDeviceReEnumerate(0); }},
        {"setConfiguration", [&] { return device->setConfiguration(1, false, false); }},
        {"createInterfaceIterator", [&] { return device->createInterfaceIterator(InterfaceRequest{}, iterator); }},
        {"deviceRequestTO", [&] { return device->deviceRequestTO(request); }},
        {"deviceRequestAsyncTO", [&] { return device->deviceRequestAsyncTO(request, ignore); }},
        {"resetDevice", [&] { return device->resetDevice(); }},
        {"usbDeviceAbortPipeZero", [&] { return device->usbDeviceAbortPipeZero(); }},
        {"createDeviceAsyncEventSource", [&] { return device->createDeviceAsyncEventSource(source); }},
        {"usbInterfaceOpenSeize", [&] { return interface->usbInterfaceOpenSeize(); }},
        {"usbInterfaceClose", [&] { return interface->usbInterfaceClose(); }},
        {"getInterfaceNumber", [&] { return interface->getInterfaceNumber(byte); }},
        {"getAlternateSetting", [&] { return interface->getAlternateSetting(byte); }},
        {"getNumEndpoints", [&] { return interface->getNumEndpoints(byte); }},
        {"getPipeProperties", [&] { return interface->getPipeProperties(1, properties); }},
        {"setAlternateInterface", [&] { return interface->setAlternateInterface(0); }},
        {"clearPipeStall", [&] { return interface->clearPipeStall(1); }},
        {"clearPipeStallBothEnds", [&] { return interface->clearPipeStallBothEnds(1); }},
        {"abortPipe", [&] { return interface->abortPipe(1); }},
        {"readPipeAsync", [&] { return interface->readPipeAsync(2, buffer, ignore); }},
        {"writePipeAsync", [&] { return interface->writePipeAsync(1, buffer, ignore); }},
        {"readIsochPipeAsync", [&] { return interface->readIsochPipeAsync(2, buffer, frame, frames, ignore); }},
        {"writeIsochPipeAsync", [&] { return interface->writeIsochPipeAsync(1, buffer, frame, frames, ignore); }},
        {"createInterfaceAsyncEventSource", [&] { return interface->createInterfaceAsyncEventSource(source); }},
    };

    const std::vector<std::string>& names = usbsim::failableOperations();
    // First direction: a call this test can make whose name the simulator does not list as
    // failable.
    for (const auto& [name, call] : calls)
        EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name << " is not failable";
    // Second direction, in the simulator's own order; SCOPED_TRACE puts the name into any failure
    // message below.
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        const auto call = calls.find(name);
        // ASSERT ends the test at the first failable name that has no lambda, so the map cannot be
        // used with an end iterator.
        ASSERT_NE(call, calls.end()) << "this test has no call of that name";
        // Arms the failure for this name on the loopback's location right before its own call; the
        // command's reply must be "ok".
        ASSERT_EQ(bus.command("fail 0x14200000 " + name + " kIOReturnNotResponding"), "ok");
        // Only the injected code counts as a pass: a call that checked a different name, or
        // checked none, returns something else.
        EXPECT_EQ(call->second(), kIOReturnNotResponding);
    }
}

} // namespace
