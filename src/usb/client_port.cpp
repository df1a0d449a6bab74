/*
 * Holds the one installed ClientPort in an atomic pointer and builds the plain values the device
 * layer passes across it. Until a port is installed, or after setClientPort(nullptr), a built-in
 * port that knows no clients stands in, so clientPort() always returns a usable object.
 * deviceInfoFieldsOf copies a device record field by field, and requesterFacts gives a gone
 * connection the IP "::".
 */
#include "usb/client_port.h"

#include "usb/device_records.h"

#include <atomic>

namespace {

// The stand-in before the network layer installs its port.
class NoClients : public ClientPort {
public:
    std::optional<ClientFacts> clientFacts(std::uint16_t) override { return std::nullopt; }
    std::string takeDevicePassword(std::uint16_t, std::uint32_t) override { return {}; }
    // Skips 0. When the counter wraps, the 0 it returns is dropped and the next value is taken;
    // for example, after 65535 the call returns 1.
    std::uint16_t nextBindingId() override
    {
        const std::uint16_t id = next_.fetch_add(1);
        return id != 0 ? id : next_.fetch_add(1);
    }
    void sendBindResult(std::uint16_t, std::uint32_t, std::int32_t, const std::optional<DeviceInfoFields>&) override {}
    void sendDeviceUnbound(std::uint16_t, std::uint32_t, UnboundReason) override {}
    void deviceChanged(const DeviceInfoFields&, const std::optional<BoundClient>&) override {}
    void sendNotice(std::uint16_t, const char*) override {}
    // With no connections, no stream is ever open, so no caller waits for answers.
    bool streamOpen(std::uint16_t) override { return false; }
    // Nothing is ever queued, so the flush counts as done at once.
    bool flushConnection(std::uint16_t, std::chrono::milliseconds) override { return true; }
    void removeConnection(std::uint16_t, const char*) override {}

private:
    std::atomic<std::uint16_t> next_{1};
};

NoClients noClients;
std::atomic<ClientPort*> installed{&noClients};

std::uint8_t blockByte(const std::vector<std::uint8_t>& block, std::size_t at)
{
    // Past the end it yields 0, so a short or empty block, as for a gone device, reads as class 0.
    return at < block.size() ? block[at] : 0;
}

} // namespace

void setClientPort(ClientPort* port)
{
    installed.store(port ? port : &noClients);
}

ClientPort& clientPort()
{
    return *installed.load();
}

bool DeviceInfoFields::isHub() const
{
    // Byte 4 of the device descriptor is the device class.
    return blockByte(descriptors, 4) == kHubClass;
}

DeviceInfoFields deviceInfoFieldsOf(const ManagedDevice& device)
{
    DeviceInfoFields fields;
    fields.address = device.address;
    fields.vendorId = device.vendorId;
    fields.productId = device.productId;
    fields.state = device.state;
    fields.speed = device.speed;
    fields.vendorName = device.vendorName;
    fields.productName = device.productName;
    fields.serial = device.serial;
    fields.descriptors = device.descriptors;
    fields.port = device.port;
    fields.parentHubAddress = device.parentHubAddress;
    fields.parentContainerId = device.parentContainerId.id;
    fields.parentContainerTrailing = device.parentContainerId.trailing;
    fields.ownContainerId = device.ownContainerId.id;
    fields.ownContainerTrailing = device.ownContainerId.trailing;
    fields.portCount = device.portCount;
    return fields;
}

ClientFacts requesterFacts(std::uint16_t connectionId)
{
    if (std::optional<ClientFacts> facts = clientPort().clientFacts(connectionId))
        return std::move(*facts);
    // Every text stays empty except the IP.
    ClientFacts gone;
    gone.clientIp = "::";
    return gone;
}
