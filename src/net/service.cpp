#include "net/service.h"

#include "foundation/log.h"

Service::~Service()
{
    stop(true);
}

void Service::startThread(std::function<void()> body)
{
    stopFlag_ = false;
    thread_ = std::thread(std::move(body));
}

void Service::stop(bool)
{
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
