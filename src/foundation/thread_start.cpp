/*
 * Writes the failure line through the shared logger, adding the system's text for the error.
 */
#include "foundation/thread_start.h"

#include "foundation/log.h"

#include <cstring>

void logThreadFailure(const char* what, int error)
{
    logMessage(LOG_ERR, "Failed to create %s due to error %d (%s)", what, error, std::strerror(error));
}
