// How host results reach the client as statuses.
#include "usb/host_handles.h"

#include <gtest/gtest.h>

namespace {

using namespace usbhost;

// kIOReturnNoDevice, kIOReturnNotOpen, kIOReturnAborted, a stalled pipe and a USB transaction
// time-out map to the negated Linux errno values ENODEV, ESHUTDOWN, ENOENT, EPIPE and ETIMEDOUT;
// every other listed result, kIOReturnTimeout among them, maps to -1.
TEST(TransferStatus, HostResultsMapToErrnoStatuses)
{
    const struct {
        IOReturn result;
        std::int32_t status;
    } cases[] = {
        {kIOReturnSuccess, 0},          {kIOReturnNoDevice, -19},      {kIOReturnNotOpen, -108},
        {kIOReturnAborted, -2},         {kIOUSBPipeStalled, -32},      {kIOUSBTransactionTimeout, -110},
        {kIOReturnError, -1},           {kIOUSBEndpointNotFound, -1},  {kIOReturnOverrun, -1},
        {kIOReturnExclusiveAccess, -1}, {0xe00002cb, -1},              {kIOReturnTimeout, -1},
    };
    for (const auto& c : cases) {
        // The trace prints the host result in hex when a case fails.
        SCOPED_TRACE(testing::Message() << std::hex << c.result);
        EXPECT_EQ(mapIOReturn(c.result), c.status);
    }
}

} // namespace
