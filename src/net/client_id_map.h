// ClientIdMap: identifiers the server uses in place of what some clients
// send, read from the setting "from,to,from,to,..." (empty fields skipped).
#pragma once

#include <string>
#include <string_view>

// Reads the setting (without ${NAME} expansion); an odd field count keeps
// the pairs before it and logs the fault.
void loadClientIdMap();
void clearClientIdMap();

// The identifier to use for a client's own: the first pair whose `from`
// equals it ignoring case gives its `to`; otherwise the id itself.
std::string mapClientId(const std::string& clientId);
