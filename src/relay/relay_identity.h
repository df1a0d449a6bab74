// The server's relay identity: a 16-byte Id and a 4-byte PIN, made once
// and kept in the configuration as Base58 text (`RendaloId`, `RendaloPin`).
#pragma once

#include "net/layout_relay.h"

struct RelayIdentity {
    layout::relay::ServerId id{};
    layout::relay::Pin pin{};
};

// The stored Id and PIN; a value that is missing is made and stored, one
// that cannot be decoded is logged, made anew and stored. New values come
// from the system's secure random source; a new PIN is never all zero.
RelayIdentity loadRelayIdentity();
