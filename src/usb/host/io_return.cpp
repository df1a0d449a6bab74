/*
 * Turns host result codes into text. A constant table of named results, sorted by ascending value,
 * backs three things: an exact lookup by value that halves the range, a linear lookup by constant
 * name, and access to the whole table. ioReturnText() uses a row's name and description when one
 * exists and otherwise prints the hex value split into system, subsystem and code. logIOReturn()
 * puts that text into one error line, and formatted() builds the short operation texts those lines
 * carry.
 */
#include "usb/host/io_return.h"

#include "foundation/log.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <iterator>

namespace usbhost {
namespace {

// Ascending by value; findIOReturnName searches it by halving.
constexpr IOReturnName kNames[] = {
    {kIOReturnInvalid, "kIOReturnInvalid", "should never be seen"},
    {kIOReturnError, "kIOReturnError", "general error"},
    {kIOReturnNoMemory, "kIOReturnNoMemory", "out of memory"},
    {kIOReturnNoResources, "kIOReturnNoResources", "out of resources"},
    {kIOReturnIPCError, "kIOReturnIPCError", "message passing failed"},
    {kIOReturnNoDevice, "kIOReturnNoDevice", "no such device"},
    {kIOReturnNotPrivileged, "kIOReturnNotPrivileged", "not privileged"},
    {kIOReturnBadArgument, "kIOReturnBadArgument", "bad argument"},
    {kIOReturnLockedRead, "kIOReturnLockedRead", "locked for reading"},
    {kIOReturnLockedWrite, "kIOReturnLockedWrite", "locked for writing"},
    {kIOReturnExclusiveAccess, "kIOReturnExclusiveAccess", "exclusive access"},
    {kIOReturnBadMessageID, "kIOReturnBadMessageID", "unexpected message id"},
    {kIOReturnUnsupported, "kIOReturnUnsupported", "unsupported"},
    {kIOReturnVMError, "kIOReturnVMError", "virtual memory error"},
    {kIOReturnInternalError, "kIOReturnInternalError", "internal error"},
    {kIOReturnIOError, "kIOReturnIOError", "input/output error"},
    {kIOReturnCannotLock, "kIOReturnCannotLock", "cannot take the lock"},
    {kIOReturnNotOpen, "kIOReturnNotOpen", "device not open"},
    {kIOReturnNotReadable, "kIOReturnNotReadable", "not readable"},
    {kIOReturnNotWritable, "kIOReturnNotWritable", "not writable"},
    {kIOReturnNotAligned, "kIOReturnNotAligned", "misaligned"},
    {kIOReturnBadMedia, "kIOReturnBadMedia", "bad media"},
    {kIOReturnStillOpen, "kIOReturnStillOpen", "still open"},
    {kIOReturnRLDError, "kIOReturnRLDError", "loader error"},
    {kIOReturnDMAError, "kIOReturnDMAError", "DMA error"},
    {kIOReturnBusy, "kIOReturnBusy", "busy"},
    {kIOReturnTimeout, "kIOReturnTimeout", "timed out"},
    {kIOReturnOffline, "kIOReturnOffline", "offline"},
    {kIOReturnNotReady, "kIOReturnNotReady", "not ready"},
    {kIOReturnNotAttached, "kIOReturnNotAttached", "not attached"},
    {kIOReturnNoChannels, "kIOReturnNoChannels", "no DMA channel free"},
    {kIOReturnNoSpace, "kIOReturnNoSpace", "no space left"},
    {kIOReturnPortExists, "kIOReturnPortExists", "port exists already"},
    {kIOReturnCannotWire, "kIOReturnCannotWire", "cannot wire memory"},
    {kIOReturnNoInterrupt, "kIOReturnNoInterrupt", "no interrupt"},
    {kIOReturnNoFrames, "kIOReturnNoFrames", "no frames queued"},
    {kIOReturnMessageTooLarge, "kIOReturnMessageTooLarge", "message too large"},
    {kIOReturnNotPermitted, "kIOReturnNotPermitted", "not permitted"},
    {kIOReturnNoPower, "kIOReturnNoPower", "no power"},
    {kIOReturnNoMedia, "kIOReturnNoMedia", "no media"},
    {kIOReturnUnformattedMedia, "kIOReturnUnformattedMedia", "unformatted media"},
    {kIOReturnUnsupportedMode, "kIOReturnUnsupportedMode", "unsupported mode"},
    {kIOReturnUnderrun, "kIOReturnUnderrun", "data underrun"},
    {kIOReturnOverrun, "kIOReturnOverrun", "data overrun"},
    {kIOReturnDeviceError, "kIOReturnDeviceError", "device error"},
    {kIOReturnNoCompletion, "kIOReturnNoCompletion", "completion needed"},
    {kIOReturnAborted, "kIOReturnAborted", "aborted"},
    {kIOReturnNoBandwidth, "kIOReturnNoBandwidth", "not enough bus bandwidth"},
    {kIOReturnNotResponding, "kIOReturnNotResponding", "device not responding"},
    {kIOReturnIsoTooOld, "kIOReturnIsoTooOld", "isochronous frame too old"},
    {kIOReturnIsoTooNew, "kIOReturnIsoTooNew", "isochronous frame too new"},
    {kIOReturnNotFound, "kIOReturnNotFound", "not found"},
    {kIOUSBCRCErr, "kIOUSBCRCErr", "CRC error"},
    {kIOUSBBitstufErr, "kIOUSBBitstufErr", "Bit stuffing error"},
    {kIOUSBDataToggleErr, "kIOUSBDataToggleErr", "Data toggle mismatch"},
    {kIOUSBPIDCheckErr, "kIOUSBPIDCheckErr", "PID check failed"},
    {kIOUSBWrongPIDErr, "kIOUSBWrongPIDErr", "Unexpected PID"},
    {kIOUSBReserved1Err, "kIOUSBReserved1Err", "0xe000400a Reserved"},
    {kIOUSBReserved2Err, "kIOUSBReserved2Err", "0xe000400b Reserved"},
    {kIOUSBBufferOverrunErr, "kIOUSBBufferOverrunErr", "Buffer overrun"},
    {kIOUSBBufferUnderrunErr, "kIOUSBBufferUnderrunErr", "Buffer underrun"},
    {kIOUSBNotSent1Err, "kIOUSBNotSent1Err", "Transaction not sent (1)"},
    {kIOUSBNotSent2Err, "kIOUSBNotSent2Err", "Transaction not sent (2)"},
    {kIOUSBLinkErr, "kIOUSBLinkErr", "Link error"},
    {kIOUSBHighSpeedSplitError, "kIOUSBHighSpeedSplitError", "Split transaction failed"},
    {kIOUSBLowLatencyFrameListNotPreviouslyAllocated, "kIOUSBLowLatencyFrameListNotPreviouslyAllocated",
     "Low latency frame list not allocated"},
    {kIOUSBLowLatencyBufferNotPreviouslyAllocated, "kIOUSBLowLatencyBufferNotPreviouslyAllocated",
     "Low latency buffer not allocated"},
    {kIOUSBInterfaceNotFound, "kIOUSBInterfaceNotFound", "Interface Not found"},
    {kIOUSBPipeStalled, "kIOUSBPipeStalled", "Pipe has stalled, error needs to be cleared"},
    {kIOUSBTransactionReturned, "kIOUSBTransactionReturned", "Transaction returned to caller"},
    {kIOUSBTransactionTimeout, "kIOUSBTransactionTimeout", "Transaction timed out"},
    {kIOUSBConfigNotFound, "kIOUSBConfigNotFound", "Configuration Not found"},
    {kIOUSBEndpointNotFound, "kIOUSBEndpointNotFound", "Endpoint Not found"},
    {kIOUSBNotEnoughPowerErr, "kIOUSBNotEnoughPowerErr", "Not enough bus power"},
    {kIOUSBNotEnoughPipesErr, "kIOUSBNotEnoughPipesErr", "Not enough pipes"},
    {kIOUSBNoAsyncPortErr, "kIOUSBNoAsyncPortErr", "No asynchronous event source"},
    {kIOUSBTooManyPipesErr, "kIOUSBTooManyPipesErr", "Too many pipes"},
    {kIOUSBUnknownPipeErr, "kIOUSBUnknownPipeErr", "Unknown pipe"},
};

// Fixes the table at the 78 entries promised for ioReturnNames(), so adding or dropping a row
// fails the build until this count changes as well.
static_assert(std::size(kNames) == 78);

} // namespace

// The search is correct only while rows stay sorted by value, and nothing here checks that order,
// so a new row must go in its numeric place.
const IOReturnName* findIOReturnName(IOReturn result)
{
    const auto* end = std::end(kNames);
    // lower_bound returns the first row whose value is not below result. For 0xe00002cb, which has
    // no row, it stops at kIOReturnCannotLock (0xe00002cc), so the equality test below rejects it
    // and the call returns null.
    const auto* found = std::lower_bound(std::begin(kNames), end, result,
                                         [](const IOReturnName& entry, IOReturn value) { return entry.value < value; });
    // A value past the last row, such as 0xe0004062, leaves found at end, which also yields null.
    return found != end && found->value == result ? found : nullptr;
}

// The scan is linear because the table is sorted by value, not by name. The comparison is exact
// and case-sensitive, so "kioreturnnodevice" finds nothing.
const IOReturnName* findIOReturnByName(std::string_view name)
{
    for (const IOReturnName& entry : kNames) {
        if (name == entry.name)
            return &entry;
    }
    return nullptr;
}

// Returns the static table itself, so the pointer stays valid for the whole program; count is set
// on every call.
const IOReturnName* ioReturnNames(std::size_t& count)
{
    count = std::size(kNames);
    return kNames;
}

// A named result gives "error kIOReturnNoDevice (no such device)". An unnamed one such as
// 0xe0004004 gives "0xe0004004 (system=0x38 sub=0x0001 code=0x0004)": the top six bits are 0x38,
// bits 14-25 are 1 and the low fourteen bits are 4.
std::string ioReturnText(IOReturn result)
{
    if (const IOReturnName* named = findIOReturnName(result))
        return std::string("error ") + named->name + " (" + named->description + ")";
    // The fallback text is at most 47 characters plus its terminator: system fits in two hex
    // digits, and subsystem and code in four each.
    char text[64];
    std::snprintf(text, sizeof text, "0x%08x (system=0x%02x sub=0x%04x code=0x%04x)", result,
                  ioReturnSystem(result), ioReturnSubsystem(result), ioReturnCode(result));
    return text;
}

void logIOReturn(const char* stage, const char* operation, IOReturn result, const std::string& devicePath)
{
    // The literal "at" sits between the result text and the path, e.g. "open: claim error
    // kIOReturnBusy (busy) at <path>". An empty path leaves the line ending in "at ".
    logMessage(LOG_ERR, "%s: %s %s %s %s", stage, operation, ioReturnText(result).c_str(), "at", devicePath.c_str());
}

std::string formatted(const char* format, ...)
{
    char text[64];
    va_list arguments;
    va_start(arguments, format);
    // vsnprintf writes at most 63 characters and a terminator, so a longer text is cut off; its
    // returned full length is not used.
    std::vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    return text;
}

} // namespace usbhost
