// Settings the network server reads once at its initialisation and keeps
// for the whole run. Written on the main thread before any connection
// exists, read without a lock afterwards.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

struct NetworkSettings {
    std::optional<std::string> sslCertPath;  // SSLCert: selects the TLS variants
    std::optional<std::string> sslCaPath;
    std::optional<std::string> sslCrlPath;
    bool remoteAdminEnabled = false;  // RemoteAdmin
    bool hideClientInfo = false;      // HideClientInfo
    bool isoZeroCopy = false;         // EnableIsoZeroCopy
    bool bulkIntZeroCopy = false;     // EnableBulkIntZeroCopy
    bool traceMsgs = false;           // TraceMsgs
    std::int32_t pingTimeout = 9;     // PingTimeout, seconds
};

const NetworkSettings& networkSettings();
void setNetworkSettings(NetworkSettings settings);

// PingInterval in seconds, kept within 1 to 65535 (a value outside would
// ping without pause or never).
std::int32_t pingInterval();
