#include "gui/front_end.h"

#include "foundation/log.h"

bool runFrontEnd()
{
    // This build has no desktop front end yet: it behaves like a toolkit
    // that could not start.
    logMessage(LOG_ERR, "Desktop front end not available in this build, use -o to run headless");
    return false;
}
