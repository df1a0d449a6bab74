#include "usb/host_instance.h"

#include "usb/sim/host_from_environment.h"

#include <memory>

namespace {

// Written on the main thread before the device layer starts and after it
// has stopped; read-only in between.
std::unique_ptr<usbhost::UsbHost> host;

} // namespace

bool openUsbHost(std::string& error)
{
    UsbHostStart start = createUsbHostFromEnvironment();
    if (!start.host) {
        error = start.error;
        return false;
    }
    host = std::move(start.host);
    return true;
}

void closeUsbHost()
{
    host.reset();
}

usbhost::UsbHost& usbHost()
{
    return *host;
}

std::size_t hostTransferCost(bool control, std::size_t outBytes, std::size_t frames)
{
    return host ? host->pendingTransferCost(control, outBytes, frames) : 0;
}

std::size_t hostFinishedTransferCost()
{
    return host ? host->finishedTransferCost() : 0;
}
