#include "net/service.h"

#include "foundation/log.h"

#include <cassert>

Service::~Service()
{
    assert(!thread_.joinable() && "a service is stopped by its owner before it goes");
}

void Service::startThread(std::function<void()> body)
{
    stopFlag_ = false;
    thread_ = std::thread(std::move(body));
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
