/*
 * Keeps one process-wide list of identifier pairs, parsed from a comma-separated setting, and
 * answers case-insensitive lookups against it. loadClientIdMap parses into a local list and
 * replaces the shared one under the mutex, so mapClientId sees either the whole old list or the
 * whole new one.
 */
#include "net/client_id_map.h"

#include "foundation/log.h"
#include "foundation/property_store.h"

#include <mutex>
#include <strings.h>
#include <utility>
#include <vector>

namespace {

constexpr std::size_t kIdLimit = 64;  // identifiers are shorter than this

struct ClientIdMap {
    std::mutex mutex;  // guards pairs
    std::vector<std::pair<std::string, std::string>> pairs;
};

ClientIdMap& map()
{
    static ClientIdMap m;
    return m;
}

} // namespace

void loadClientIdMap()
{
    std::vector<std::pair<std::string, std::string>> pairs;
    if (const auto text = propertyStore().getPropertyRaw("ClientIdMap")) {
        std::vector<std::string> fields;
        std::size_t start = 0;
        // Empty fields are dropped, so "a,,b" gives a and b. The loop ends once start passes the
        // end, and an empty setting yields no fields.
        while (start <= text->size()) {
            const std::size_t comma = std::min(text->find(',', start), text->size());
            if (comma > start)
                fields.push_back(text->substr(start, comma - start));
            start = comma + 1;
        }
        for (std::size_t i = 0; i < fields.size(); i += 2) {
            // A field of 64 or more characters also stops the parse.
            if (i + 1 >= fields.size() || fields[i].size() >= kIdLimit || fields[i + 1].size() >= kIdLimit) {
                logMessage(LOG_ERR, "Invalid format for %s", "ClientIdMap");
                break;
            }
            pairs.emplace_back(fields[i], fields[i + 1]);
        }
    }
    std::lock_guard lock(map().mutex);
    map().pairs = std::move(pairs);
}

void clearClientIdMap()
{
    std::lock_guard lock(map().mutex);
    map().pairs.clear();
}

std::string mapClientId(const std::string& clientId)
{
    std::lock_guard lock(map().mutex);
    for (const auto& [from, to] : map().pairs) {
        if (strcasecmp(from.c_str(), clientId.c_str()) == 0)
            return to;
    }
    return clientId;
}
