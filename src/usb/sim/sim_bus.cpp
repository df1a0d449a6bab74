// The simulated bus as the host layer sees it, and the plug-ins it hands
// out. The bus's parts: bus_core.h.
#include "usb/sim/sim_bus.h"

#include "usb/sim/bus_core.h"
#include "usb/sim/control_socket.h"
#include "usb/sim/interfaces.h"

namespace usbsim {

using namespace usbhost;

namespace {

// Plug-in bound to one entry and the type it was created for. Each query runs through
// core_->access under its own failable operation name, and a query of the other type yields
// kIOReturnUnsupported.
class SimPlugIn final : public PlugIn {
public:
    SimPlugIn(std::shared_ptr<BusCore> core, std::shared_ptr<Entry> entry, PlugInType type)
        : core_(std::move(core)), entry_(std::move(entry)), type_(type)
    {
    }

    IOReturn queryDeviceInterface(std::shared_ptr<DeviceInterface>& device) override
    {
        return core_->access(*entry_, FailableOperation::queryDeviceInterface, [&](Device&, Trash&) {
            if (type_ != PlugInType::Device)
                return kIOReturnUnsupported;
            device = makeDeviceInterface(core_, entry_);
            return kIOReturnSuccess;
        });
    }

    IOReturn queryInterfaceInterface(std::shared_ptr<InterfaceInterface>& interface) override
    {
        return core_->access(*entry_, FailableOperation::queryInterfaceInterface, [&](Device&, Trash&) {
            if (type_ != PlugInType::Interface)
                return kIOReturnUnsupported;
            interface = makeInterfaceInterface(core_, entry_);
            return kIOReturnSuccess;
        });
    }

private:
    const std::shared_ptr<BusCore> core_;
    const std::shared_ptr<Entry> entry_;
    const PlugInType type_;
};

} // namespace

// ---- The bus --------------------------------------------------------------------------

SimulatedBus::SimulatedBus(const std::vector<DeviceDescription>& devices) : core_(std::make_shared<BusCore>(devices))
{
    // A refused clock thread is kept in clockError_ instead of failing construction; the bus still
    // serves calls without timed work.
    clockError_ = core_->startClock();
}

SimulatedBus::~SimulatedBus()
{
    // The control socket is closed before the core shuts down, so no command reaches it during or
    // after shutdown.
    control_.reset();
    core_->shutdown();
}

bool SimulatedBus::listen(const std::string& path, std::string& error)
{
    // The handler captures this, so the socket must not outlive the bus; the destructor resets it
    // first.
    control_ = ControlSocket::open(path, [this](std::string_view line) { return command(line); }, error);
    return control_ != nullptr;
}

IOReturn SimulatedBus::createPlugInInterfaceForService(const Service& service, PlugInType type,
                                                       std::unique_ptr<PlugIn>& plugIn)
{
    auto entry = std::dynamic_pointer_cast<Entry>(service);
    if (!entry)
        return kIOReturnBadArgument;
    // A Device plug-in needs a device entry and an Interface plug-in an interface entry; any other
    // pairing gives kIOReturnUnsupported inside access.
    const char* wanted = type == PlugInType::Device ? kIOUSBDeviceClassName : kIOUSBInterfaceClassName;
    return core_->access(*entry, FailableOperation::createPlugInInterfaceForService, [&](Device&, Trash&) {
        if (entry->className() != wanted)
            return kIOReturnUnsupported;
        plugIn = std::make_unique<SimPlugIn>(core_, entry, type);
        return kIOReturnSuccess;
    });
}

// Forwards to transferCost and finishedCost, which are not members of this class.
std::size_t SimulatedBus::pendingTransferCost(bool control, std::size_t outBytes, std::size_t frames) const
{
    return transferCost(control, outBytes, frames);
}

std::size_t SimulatedBus::finishedTransferCost() const
{
    return finishedCost();
}

} // namespace usbsim
