#include "net/service.h"

#include "foundation/log.h"
#include "foundation/thread_start.h"

#include <cassert>

Service::~Service()
{
    assert(!thread_.joinable() && "a service is stopped by its owner before it goes");
}

bool Service::startThread(std::function<void()> body)
{
    stopFlag_ = false;
    // The server runs on without this way in; stop() finds nothing to join.
    if (const int error = tryStartThread(thread_, std::move(body))) {
        logThreadFailure(("the thread of " + name_).c_str(), error);
        return false;
    }
    return true;
}

void Service::stop(bool)
{
    // A wake without a thread to take it would wake the next start's thread
    // for nothing, again and again.
    if (!thread_.joinable())
        return;
    stopFlag_.exchange(true);
    wake();
    if (thread_.joinable())
        thread_.join();
    stopFlag_.exchange(false);
}

bool PlaceholderService::init(std::uint32_t*)
{
    if (refuse_.empty())
        return true;
    logMessage(LOG_ERR, "%s", refuse_.c_str());
    return false;
}
