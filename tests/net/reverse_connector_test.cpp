// The plain reverse connector in process: the list is read afresh at every
// pass, so an edit made while it runs counts from the next pass.
#include "net/reverse_connector.h"

#include "foundation/property_store.h"
#include "net/connection.h"
#include "net/dispatch.h"
#include "support/protocol_client.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

TEST(ReverseConnector, AListEditedAtRunTimeCountsFromTheNextPass)
{
    fillMessageHandlers();
    // A one-second retry period keeps the passes close together, so the wait below covers more
    // than one of them.
    propertyStore().setProperty("ReverseClientsRetryPeriod", "1");
    // With no list at start, the first passes have nothing to dial.
    propertyStore().removeProperty("ReverseClients");

    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), length), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    // Port 0 let the kernel choose a free port; getsockname reads it back for the list entry.
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);

    ReverseConnectorService service(false);
    std::uint32_t port = 0;
    ASSERT_TRUE(service.init(&port));
    service.start();
    pollfd wait{listener, POLLIN, 0};
    EXPECT_EQ(poll(&wait, 1, 1500), 0);  // nothing listed, nothing dialled

    // Set while the service runs; only a later pass reads it and dials.
    propertyStore().setProperty("ReverseClients", "127.0.0.1:" + std::to_string(ntohs(address.sin_port)));
    ASSERT_EQ(poll(&wait, 1, 10'000), 1);
    ProtocolClient client(accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    EXPECT_TRUE(client.sayHello());
    // The stop leaves the connection it made listed, as the size check shows.
    service.stop(true);
    ASSERT_EQ(connectionList().size(), 1u);

    // Earlier tests in this program may have used ids, so the list is asked.
    const std::uint16_t id = connectionList().withLock([](auto& connections) { return connections.front()->id; });
    removeConnection(id, "test over");
    EXPECT_TRUE(client.waitClosed());
    close(listener);
    for (const char* key : {"ReverseClients", "ReverseClientsRetryPeriod"})
        propertyStore().removeProperty(key);
}

} // namespace
