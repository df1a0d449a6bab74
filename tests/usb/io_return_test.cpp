/*
 * Pins how ioReturnText renders IOReturn results and checks the table of named ones. A named
 * result prints as "error", its name and a description in parentheses. Any other value prints as
 * eight hex digits, followed by its system, subsystem and code fields.
 */
#include "usb/host/io_return.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

using namespace usbhost;

// One expected rendering: ioReturnText(result) must equal text exactly, capitals and description
// included.
struct TextCase {
    IOReturn result;
    const char* text;
};

TEST(IOReturn, TextsOfNamedAndUnnamedResults)
{
    // The unnamed rows show the field split: 0xe0004004 has subsystem 0x0001 and code 0x0004,
    // because the code takes the low fourteen bits and the subsystem field starts just above them.
    const TextCase cases[] = {
        {kIOReturnError, "error kIOReturnError (general error)"},
        {kIOReturnNoDevice, "error kIOReturnNoDevice (no such device)"},
        {kIOReturnNotOpen, "error kIOReturnNotOpen (device not open)"},
        {kIOReturnAborted, "error kIOReturnAborted (aborted)"},
        {kIOReturnExclusiveAccess, "error kIOReturnExclusiveAccess (exclusive access)"},
        {kIOReturnNotResponding, "error kIOReturnNotResponding (device not responding)"},
        {kIOUSBPipeStalled, "error kIOUSBPipeStalled (Pipe has stalled, error needs to be cleared)"},
        {kIOUSBTransactionTimeout, "error kIOUSBTransactionTimeout (Transaction timed out)"},
        {kIOUSBEndpointNotFound, "error kIOUSBEndpointNotFound (Endpoint Not found)"},
        {kIOUSBReserved1Err, "error kIOUSBReserved1Err (0xe000400a Reserved)"},
        {0xe00002cb, "0xe00002cb (system=0x38 sub=0x0000 code=0x02cb)"},
        {0xe00002dc, "0xe00002dc (system=0x38 sub=0x0000 code=0x02dc)"},
        {0xe0004004, "0xe0004004 (system=0x38 sub=0x0001 code=0x0004)"},
        {0, "0x00000000 (system=0x00 sub=0x0000 code=0x0000)"},
    };
    for (const TextCase& c : cases)
        EXPECT_EQ(ioReturnText(c.result), c.text) << std::hex << c.result;
}

TEST(IOReturn, SplitsIntoSystemSubsystemAndCode)
{
    // kIOUSBPipeStalled sits in subsystem 1, like the USB family's values built from 0xe0004000
    // below, while kIOReturnNoDevice is a general result in subsystem 0.
    EXPECT_EQ(ioReturnSystem(kIOUSBPipeStalled), 0x38u);
    EXPECT_EQ(ioReturnSubsystem(kIOUSBPipeStalled), 0x001u);
    EXPECT_EQ(ioReturnCode(kIOUSBPipeStalled), 0x004fu);
    EXPECT_EQ(ioReturnSubsystem(kIOReturnNoDevice), 0u);
    EXPECT_EQ(ioReturnCode(kIOReturnNoDevice), 0x2c0u);
}

// The table holds exactly the named ranges: the general results 0x2bc to
// 0x2f0 without 0x2cb and 0x2dc, kIOReturnInvalid, and the USB family's.
TEST(IOReturn, TableHoldsTheSeventyEightNamedResultsOnce)
{
    std::size_t count = 0;
    // count is an out parameter that receives the table's length.
    const IOReturnName* names = ioReturnNames(count);
    ASSERT_EQ(count, 78u);
    std::set<IOReturn> expected = {kIOReturnInvalid};
    for (IOReturn value = 0xe00002bc; value <= 0xe00002f0; ++value) {
        if (value != 0xe00002cb && value != 0xe00002dc)
            expected.insert(value);
    }
    for (unsigned code : {0x01, 0x02, 0x03, 0x06, 0x07, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x10, 0x4b, 0x4c, 0x4d,
                          0x4e, 0x4f, 0x50, 0x51, 0x56, 0x57, 0x5d, 0x5e, 0x5f, 0x60, 0x61})
        expected.insert(0xe0004000 + code);
    std::set<IOReturn> seen;
    for (std::size_t i = 0; i < count; ++i) {
        // Every value is unique and strictly above the one before it. The lookup by name must
        // return the very same element, not an equal copy.
        EXPECT_TRUE(seen.insert(names[i].value).second) << names[i].name;
        if (i > 0) {
            EXPECT_LT(names[i - 1].value, names[i].value);
        }
        EXPECT_EQ(findIOReturnByName(names[i].name), &names[i]);
    }
    EXPECT_EQ(seen, expected);
}

} // namespace
