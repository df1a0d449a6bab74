// The host layer's result codes: 32-bit values in the platform's own
// numbering, so a value read in a log line means the same as it would there.
//
// A result splits into three fields that every "Error (0x%02x, 0x%04x,
// 0x%04x)" log line prints: the system (bits 26-31), the subsystem
// (bits 14-25) and the code (bits 0-13). General results are system 0x38,
// subsystem 0; the USB family's are system 0x38, subsystem 1.
//
// One table (io_return.cpp) holds every named result with its name and a
// one-line description; ioReturnText() is the only place that turns a result
// into text, and logIOReturn() the one log line a failed call is reported in.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace usbhost {

using IOReturn = std::uint32_t;

inline constexpr IOReturn kIOReturnSuccess = 0;

// General results.
inline constexpr IOReturn kIOReturnInvalid = 0xe0000001;
inline constexpr IOReturn kIOReturnError = 0xe00002bc;
inline constexpr IOReturn kIOReturnNoMemory = 0xe00002bd;
inline constexpr IOReturn kIOReturnNoResources = 0xe00002be;
inline constexpr IOReturn kIOReturnIPCError = 0xe00002bf;
inline constexpr IOReturn kIOReturnNoDevice = 0xe00002c0;
inline constexpr IOReturn kIOReturnNotPrivileged = 0xe00002c1;
inline constexpr IOReturn kIOReturnBadArgument = 0xe00002c2;
inline constexpr IOReturn kIOReturnLockedRead = 0xe00002c3;
inline constexpr IOReturn kIOReturnLockedWrite = 0xe00002c4;
inline constexpr IOReturn kIOReturnExclusiveAccess = 0xe00002c5;
inline constexpr IOReturn kIOReturnBadMessageID = 0xe00002c6;
inline constexpr IOReturn kIOReturnUnsupported = 0xe00002c7;
inline constexpr IOReturn kIOReturnVMError = 0xe00002c8;
inline constexpr IOReturn kIOReturnInternalError = 0xe00002c9;
inline constexpr IOReturn kIOReturnIOError = 0xe00002ca;
inline constexpr IOReturn kIOReturnCannotLock = 0xe00002cc;
inline constexpr IOReturn kIOReturnNotOpen = 0xe00002cd;
inline constexpr IOReturn kIOReturnNotReadable = 0xe00002ce;
inline constexpr IOReturn kIOReturnNotWritable = 0xe00002cf;
inline constexpr IOReturn kIOReturnNotAligned = 0xe00002d0;
inline constexpr IOReturn kIOReturnBadMedia = 0xe00002d1;
inline constexpr IOReturn kIOReturnStillOpen = 0xe00002d2;
inline constexpr IOReturn kIOReturnRLDError = 0xe00002d3;
inline constexpr IOReturn kIOReturnDMAError = 0xe00002d4;
inline constexpr IOReturn kIOReturnBusy = 0xe00002d5;
inline constexpr IOReturn kIOReturnTimeout = 0xe00002d6;
inline constexpr IOReturn kIOReturnOffline = 0xe00002d7;
inline constexpr IOReturn kIOReturnNotReady = 0xe00002d8;
inline constexpr IOReturn kIOReturnNotAttached = 0xe00002d9;
inline constexpr IOReturn kIOReturnNoChannels = 0xe00002da;
inline constexpr IOReturn kIOReturnNoSpace = 0xe00002db;
inline constexpr IOReturn kIOReturnPortExists = 0xe00002dd;
inline constexpr IOReturn kIOReturnCannotWire = 0xe00002de;
inline constexpr IOReturn kIOReturnNoInterrupt = 0xe00002df;
inline constexpr IOReturn kIOReturnNoFrames = 0xe00002e0;
inline constexpr IOReturn kIOReturnMessageTooLarge = 0xe00002e1;
inline constexpr IOReturn kIOReturnNotPermitted = 0xe00002e2;
inline constexpr IOReturn kIOReturnNoPower = 0xe00002e3;
inline constexpr IOReturn kIOReturnNoMedia = 0xe00002e4;
inline constexpr IOReturn kIOReturnUnformattedMedia = 0xe00002e5;
inline constexpr IOReturn kIOReturnUnsupportedMode = 0xe00002e6;
inline constexpr IOReturn kIOReturnUnderrun = 0xe00002e7;
inline constexpr IOReturn kIOReturnOverrun = 0xe00002e8;
inline constexpr IOReturn kIOReturnDeviceError = 0xe00002e9;
inline constexpr IOReturn kIOReturnNoCompletion = 0xe00002ea;
inline constexpr IOReturn kIOReturnAborted = 0xe00002eb;
inline constexpr IOReturn kIOReturnNoBandwidth = 0xe00002ec;
inline constexpr IOReturn kIOReturnNotResponding = 0xe00002ed;
inline constexpr IOReturn kIOReturnIsoTooOld = 0xe00002ee;
inline constexpr IOReturn kIOReturnIsoTooNew = 0xe00002ef;
inline constexpr IOReturn kIOReturnNotFound = 0xe00002f0;

// USB family results.
inline constexpr IOReturn kIOUSBCRCErr = 0xe0004001;
inline constexpr IOReturn kIOUSBBitstufErr = 0xe0004002;
inline constexpr IOReturn kIOUSBDataToggleErr = 0xe0004003;
inline constexpr IOReturn kIOUSBPIDCheckErr = 0xe0004006;
inline constexpr IOReturn kIOUSBWrongPIDErr = 0xe0004007;
inline constexpr IOReturn kIOUSBReserved1Err = 0xe000400a;
inline constexpr IOReturn kIOUSBReserved2Err = 0xe000400b;
inline constexpr IOReturn kIOUSBBufferOverrunErr = 0xe000400c;
inline constexpr IOReturn kIOUSBBufferUnderrunErr = 0xe000400d;
inline constexpr IOReturn kIOUSBNotSent1Err = 0xe000400e;
inline constexpr IOReturn kIOUSBNotSent2Err = 0xe000400f;
inline constexpr IOReturn kIOUSBLinkErr = 0xe0004010;
inline constexpr IOReturn kIOUSBHighSpeedSplitError = 0xe000404b;
inline constexpr IOReturn kIOUSBLowLatencyFrameListNotPreviouslyAllocated = 0xe000404c;
inline constexpr IOReturn kIOUSBLowLatencyBufferNotPreviouslyAllocated = 0xe000404d;
inline constexpr IOReturn kIOUSBInterfaceNotFound = 0xe000404e;
inline constexpr IOReturn kIOUSBPipeStalled = 0xe000404f;
inline constexpr IOReturn kIOUSBTransactionReturned = 0xe0004050;
inline constexpr IOReturn kIOUSBTransactionTimeout = 0xe0004051;
inline constexpr IOReturn kIOUSBConfigNotFound = 0xe0004056;
inline constexpr IOReturn kIOUSBEndpointNotFound = 0xe0004057;
inline constexpr IOReturn kIOUSBNotEnoughPowerErr = 0xe000405d;
inline constexpr IOReturn kIOUSBNotEnoughPipesErr = 0xe000405e;
inline constexpr IOReturn kIOUSBNoAsyncPortErr = 0xe000405f;
inline constexpr IOReturn kIOUSBTooManyPipesErr = 0xe0004060;
inline constexpr IOReturn kIOUSBUnknownPipeErr = 0xe0004061;

struct IOReturnName {
    IOReturn value;
    const char* name;         // the constant's name, e.g. "kIOReturnNoDevice"
    const char* description;  // one line, e.g. "no such device"
};

// The entry of a named result, or null for a value without a name.
const IOReturnName* findIOReturnName(IOReturn result);

// The named result with this constant name, or null.
const IOReturnName* findIOReturnByName(std::string_view name);

// Every named result (78 of them), in ascending value order.
const IOReturnName* ioReturnNames(std::size_t& count);

// The fields of a result as log lines print them.
constexpr unsigned ioReturnSystem(IOReturn result) { return result >> 26; }
constexpr unsigned ioReturnSubsystem(IOReturn result) { return (result >> 14) & 0xfff; }
constexpr unsigned ioReturnCode(IOReturn result) { return result & 0x3fff; }

// "error <name> (<description>)" for a named result; otherwise
// "0x%08x (system=0x%02x sub=0x%04x code=0x%04x)" (63 characters at most).
std::string ioReturnText(IOReturn result);

// The one shape of a failed host call's log line, at level 3:
// "<stage>: <operation> <ioReturnText> at <device path>".
void logIOReturn(const char* stage, const char* operation, IOReturn result, const std::string& devicePath);

// An operation text with values in it (e.g. an endpoint), printf-style and
// cut to 63 characters, which every such text fits in.
std::string formatted(const char* format, ...) __attribute__((format(printf, 1, 2)));

} // namespace usbhost
