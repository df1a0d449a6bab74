// The facts of a device that its event hooks see, taken from the device's
// record: the one place where a device's serial, product name and nickname
// set out for a hook. The events that have a
// client add its facts themselves.
#pragma once

#include "hooks/hooks.h"

#include <cstdint>
#include <string>

struct DeviceInfoFields;
struct ManagedDevice;

DeviceHookFacts deviceHookFacts(const ManagedDevice& device);

// From a copy of the record's fields; the device path and address are
// given, as the caller still knows them when the device is no longer
// listed.
DeviceHookFacts deviceHookFacts(const DeviceInfoFields& device, const std::string& devicePath, std::uint32_t address);
