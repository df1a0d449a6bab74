/*
 * Builds the simulated bus from the environment, stopping at the first failure with an error and
 * no host: a bad bus file, a clock thread that did not start, or a control socket that could not
 * listen.
 */
#include "usb/sim/host_from_environment.h"

#include "usb/sim/sim_bus.h"

#include <cstdlib>
#include <cstring>

UsbHostStart createUsbHostFromEnvironment()
{
    UsbHostStart start;
    std::vector<usbsim::DeviceDescription> devices;
    const char* busFile = std::getenv("TLUSBD_SIM_BUS");
    if (busFile && *busFile) {
        std::optional<std::vector<usbsim::DeviceDescription>> loaded = usbsim::loadBusFile(busFile, start.error);
        // loadBusFile has already written its message into start.error.
        if (!loaded)
            return start;
        devices = std::move(*loaded);
    }
    auto bus = std::make_unique<usbsim::SimulatedBus>(devices);
    if (const int error = bus->clockError()) {
        start.error = std::string("simulated bus: no clock thread: ") + std::strerror(error);
        return start;
    }
    const char* controlPath = std::getenv("TLUSBD_SIM_CONTROL");
    // listen fills start.error, and the bus is destroyed when the function returns.
    if (controlPath && *controlPath && !bus->listen(controlPath, start.error))
        return start;
    start.host = std::move(bus);
    return start;
}
