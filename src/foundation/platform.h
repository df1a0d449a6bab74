// Small stand-ins for the host-system services the server uses.
#pragma once

#include <optional>
#include <string>
#include <string_view>

// Absolute path of the running executable.
std::string executablePath();

// Maps a fixed system path (such as "/Library/LaunchDaemons" or
// "/etc/machine-id") to where it lives on this machine. Normally the path
// itself; when TLUSBD_SYSTEM_ROOT is set, that folder stands in for "/", so
// tests can run every system-path operation inside a temporary folder.
std::string systemPath(std::string_view path);

// The machine's serial number: the first non-empty one of the DMI product
// serial, the device-tree serial and the machine id, at most 36 characters.
// Empty optional when the machine reports none.
std::optional<std::string> readMachineSerial();

// Tells the user that the server could not start, without waiting for them.
void showStartFailureAlert(const std::string& header, const std::string& message);
