// Announces the server on the local network by DNS-SD (through the system's
// dns_sd.h API). The registration is made on a short-lived thread and lives
// until withdrawn; a failure is logged and reported through
// bonjourErrorHook, and the server runs on.
#pragma once

#include <cstdint>
#include <string>

// Starts registering `instanceName` of `serviceType` on `port`, with the
// server serial as the one TXT string.
void registerDnsSdService(const std::string& instanceName, const std::string& serviceType, std::uint16_t port,
                          const std::string& serial);

// Withdraws the registration, waiting for a registration still under way so
// that none outlives the stop.
void withdrawDnsSdService();
