// A name server on 127.0.0.1:53 of the test's own network namespace that
// takes every query and answers none, and a resolv.conf that names it with
// a resolver told to wait 30 s for each of five tries: a lookup through it
// takes minutes, and no query leaves the namespace. Needs root (port 53,
// and the namespace of the tests run as root).
#pragma once

#include "support/temp_dir.h"

#include <chrono>
#include <string>

class SilentNameServer {
public:
    // Throws when port 53 cannot be bound.
    SilentNameServer();
    ~SilentNameServer();
    SilentNameServer(const SilentNameServer&) = delete;
    SilentNameServer& operator=(const SilentNameServer&) = delete;

    // The resolv.conf to give a server (ServerOptions::resolvConf) or this
    // process (useResolvConf).
    const std::string& resolvConf() const { return resolvConf_; }
    // Takes the queries that come in until one asks for `name` (any name
    // when empty); false when none did within the time.
    bool waitForQuery(std::chrono::milliseconds limit, const std::string& name = "");

private:
    TempDir dir_;
    std::string resolvConf_;
    int socket_ = -1;
};

// Moves this process into a mount namespace of its own and binds the file
// over /etc/resolv.conf there: this process's resolver alone asks the name
// servers it lists. Needs root; false when that failed.
bool useResolvConf(const std::string& resolvConf);
