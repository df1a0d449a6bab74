/*
 * Gives three failed bind statuses their own log text; every other value, kBindBound included,
 * gets the generic text.
 */
#include "foundation/status.h"

const char* bindStatusText(std::int32_t status)
{
    switch (status) {
    case kBindError:
        return "BIND_ERROR";
    case kBindUnauthorized:
        return "BIND_UNAUTHORIZED";
    case kBindPasswordRequired:
        return "BIND_PASSWORD_REQUIRED";
    default:
        return "BIND UNKNOWN ERROR";
    }
}
