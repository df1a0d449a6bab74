/*
 * Implements the typed property views and the locked queue behind ServiceIterator. Each view gives
 * a value only when the property is present and holds that variant alternative. ServiceIterator
 * keeps a mutex-guarded deque, so a host can append while a consumer drains it with next() on
 * another thread.
 */
#include "usb/host/usb_host.h"

namespace usbhost {

namespace {

template <typename T>
std::optional<T> alternative(const std::optional<PropertyValue>& value)
{
    // A property of another type comes back empty, just like a missing one: a string property read
    // through numberValue gives nullopt.
    if (value && std::holds_alternative<T>(*value))
        return std::get<T>(*value);
    return std::nullopt;
}

} // namespace

std::optional<std::int64_t> numberValue(const std::optional<PropertyValue>& value)
{
    return alternative<std::int64_t>(value);
}

std::optional<std::string> stringValue(const std::optional<PropertyValue>& value)
{
    return alternative<std::string>(value);
}

std::optional<std::vector<std::uint8_t>> dataValue(const std::optional<PropertyValue>& value)
{
    return alternative<std::vector<std::uint8_t>>(value);
}

Service ServiceIterator::next()
{
    std::lock_guard lock(mutex_);
    // Null means empty for now, since later appends can refill the queue.
    if (services_.empty())
        return nullptr;
    Service service = std::move(services_.front());
    services_.pop_front();
    return service;
}

void ServiceIterator::append(Service service)
{
    std::lock_guard lock(mutex_);
    services_.push_back(std::move(service));
}

bool ServiceIterator::empty()
{
    std::lock_guard lock(mutex_);
    return services_.empty();
}

} // namespace usbhost
