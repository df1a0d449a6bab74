// The layout and images compiled into the program (generated at build time
// from resources/gui), in the order of their lookup.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

struct EmbeddedResource {
    std::string_view name;
    const unsigned char* bytes;
    std::size_t size;
};

const std::vector<EmbeddedResource>& embeddedResources();
