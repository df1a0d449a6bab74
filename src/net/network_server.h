// The network server's life cycle, driven by main: initialise once, start,
// stop (the front end may stop and start again), tear down once.
#pragma once

#include "foundation/work_queue.h"
#include "net/service.h"

#include <memory>

// Makes the relay service (TLS variant or not). The relay lives above this
// layer, so the composition sets it before initNetworkServer; without one
// the relay's place in the service list holds a service that does nothing.
using RelayServiceFactory = std::unique_ptr<Service> (*)(bool tls);
void setRelayServiceFactory(RelayServiceFactory factory);

// Reads the run's fixed settings and builds the server. Reports only
// through serverState(): initializing (1) on success, error (6) on failure,
// which it has then logged and written to standard error.
void initNetworkServer();

// From initializing or stopped to running; true when running on return.
bool startServer();

// From running to stopped; does nothing in any other state.
void stopServer();

// Frees what initNetworkServer built; after stopServer or a failed start.
void teardownNetworkServer();

// The services in their fixed order: listener, reverse connector, relay.
WorkQueue<Service>& serviceList();
