// The network layer's side of the device layer's ClientPort: connection
// facts under the connection list's lock, and the messages binding and the
// device list send to clients.
#pragma once

// Installs the port; the network server does, before the device layer starts.
void installNetworkClientPort();
