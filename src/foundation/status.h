// The statuses clients see, in one place. A reply's status word is one of
// the client statuses (Linux errno values, negated, as clients expect
// them); a bind result is one of the bind statuses. Both travel as signed
// 32-bit words, so the enumerators are plain integers and compare with a
// status read off the wire.
#pragma once

#include <cstdint>

enum ClientStatus : std::int32_t {
    kStatusSuccess = 0,
    // A hook command ran in place of the device operation.
    kStatusReplacedByHook = 1,
    // The request failed; also the answer to a request whose payload does
    // not hold what it announces.
    kStatusError = -1,
    kStatusAborted = -2,    // the transfer was aborted
    kStatusIOError = -5,    // the operation is not supported, or the device refused it
    kStatusNoDevice = -19,  // no managed device at that address, or it went
    kStatusStalled = -32,   // the endpoint stalled
    kStatusNotOpen = -108,  // the device or interface is not open
    kStatusTimeout = -110,  // the transfer timed out
};

enum BindStatus : std::int32_t {
    kBindBound = 1,
    kBindError = -1,             // the capture failed, or the authorization command failed
    kBindUnauthorized = -4,      // refused: no rights, or the authorization command said no
    kBindPasswordRequired = -7,  // the authorization command asks for a password
    kBindUnknownError = -8,      // the authorization command's own "unknown error"
};

// The text log lines give a failed bind: "BIND_ERROR", "BIND_UNAUTHORIZED",
// "BIND_PASSWORD_REQUIRED", otherwise "BIND UNKNOWN ERROR".
const char* bindStatusText(std::int32_t status);
