// Payload layouts of the USB requests and their replies: control, bulk and
// interrupt, isochronous (plain and packed) transfers, the endpoint and
// device operations, reset-configure and the data operations.
//
// Decoding a request copies nothing: its data is a view into the request's
// payload. A transfer reply is created at its final size and completed in
// place; an IN transfer writes the device's data straight into it.
#pragma once

#include "net/layout.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace layout {

// ---- Control transfers ---------------------------------------------------

struct ControlSetup {
    std::uint8_t bmRequestType = 0;
    std::uint8_t bRequest = 0;
    std::uint16_t wValue = 0;
    std::uint16_t wIndex = 0;
    std::uint16_t wLength = 0;

    bool in() const { return (bmRequestType & 0x80) != 0; }

    // The 8 SETUP bytes at p (wValue, wIndex and wLength little-endian); the
    // caller has checked that they are there.
    static ControlSetup read(const std::uint8_t* p);
    void write(std::uint8_t* p) const;
};

// A setup at setupOffset and, when it is OUT, its wLength bytes of data at
// dataOffset (after the setup); nothing when the payload does not hold them.
struct SetupAndData {
    ControlSetup setup;
    Bytes outData;  // empty for IN

    static std::optional<SetupAndData> read(Bytes payload, std::size_t setupOffset, std::size_t dataOffset);
};

struct ControlTransferRequest {
    static constexpr std::size_t kEndpoint = 0;
    static constexpr std::size_t kSetup = 8;  // the 8 setup bytes, repeated in the reply
    static constexpr std::size_t kSetupSize = 8;
    static constexpr std::size_t kBmRequestType = 8;
    static constexpr std::size_t kBRequest = 9;
    static constexpr std::size_t kWValue = 10;
    static constexpr std::size_t kWIndex = 12;
    static constexpr std::size_t kWLength = 14;
    static constexpr std::size_t kData = 16;  // OUT data

    std::uint8_t endpoint = 0;
    ControlSetup setup;
    Bytes outData;  // wLength bytes for OUT, empty for IN

    // The reply's payload length.
    std::size_t replyLength() const;

    // Invalid: shorter than the setup, or an OUT without its wLength bytes.
    static std::optional<ControlTransferRequest> decode(Bytes payload);
    // The message as a client sends it; outData goes behind the setup
    // whatever wLength says.
    std::unique_ptr<Message> encode(std::uint32_t deviceAddress) const;
};

struct ControlTransferReply {
    static constexpr std::size_t kSetup = 0;
    static constexpr std::size_t kStatus = 8;
    static constexpr std::size_t kActual = 12;
    static constexpr std::size_t kData = 16;  // IN data, wLength bytes

    // The reply with the request's setup bytes and room for its IN data.
    static std::unique_ptr<Message> create(const Message& request, const ControlTransferRequest& decoded);
    // The answer to a request that does not decode: whatever the payload
    // holds of the setup bytes, status -1, nothing transferred.
    static std::unique_ptr<Message> refusal(const Message& request);
    static std::uint8_t* inData(Message& reply) { return reply.payload().data() + kData; }
    static void complete(Message& reply, std::int32_t status, std::uint32_t actual);

    std::array<std::uint8_t, 8> setup{};
    std::int32_t status = 0;
    std::uint32_t actual = 0;
    Bytes data;

    static std::optional<ControlTransferReply> decode(Bytes payload);
};

// ---- Bulk and interrupt transfers ----------------------------------------

struct BulkTransferRequest {
    static constexpr std::size_t kEndpoint = 0;
    static constexpr std::size_t kLength = 9;
    static constexpr std::size_t kData = 13;  // OUT data
    static constexpr std::size_t kHeaderSize = 13;

    std::uint8_t endpoint = 0;
    std::uint32_t length = 0;
    Bytes outData;  // length bytes for OUT, empty for IN

    bool in() const { return (endpoint & 0x80) != 0; }
    // The reply's payload length.
    std::size_t replyLength() const;

    // Invalid: a cut header, an OUT without its length bytes, or an IN whose
    // reply would not fit in a message.
    static std::optional<BulkTransferRequest> decode(Bytes payload);
    // MSG_BULK_TRANSFER or MSG_INTERRUPT_TRANSFER as a client sends it;
    // outData goes behind the header whatever length says.
    std::unique_ptr<Message> encode(std::uint8_t type, std::uint32_t deviceAddress) const;
};

struct BulkTransferReply {
    static constexpr std::size_t kStatus = 0;  // the bytes transferred, or a negative status
    static constexpr std::size_t kData = 4;    // IN data, length bytes

    // Unfilled: the IN data area is not zeroed beforehand; complete()
    // clears what the transfer did not write.
    static std::unique_ptr<Message> create(const Message& request, const BulkTransferRequest& decoded, bool unfilled);
    static std::unique_ptr<Message> refusal(const Message& request);
    static std::uint8_t* inData(Message& reply) { return reply.payload().data() + kData; }
    static void complete(Message& reply, std::int32_t status, std::uint32_t actual, bool unfilled);

    std::int32_t status = 0;
    Bytes data;

    static std::optional<BulkTransferReply> decode(Bytes payload);
};

// ---- Isochronous transfers -----------------------------------------------

// One packet's 12 bytes, in the request (its length) and in the reply (its
// length, the bytes transferred and its status).
struct IsoPacket {
    static constexpr std::size_t kSize = 12;
    static constexpr std::size_t kLength = 0;
    static constexpr std::size_t kActual = 4;
    static constexpr std::size_t kStatus = 8;

    std::uint32_t length = 0;
    std::uint32_t actual = 0;
    std::int32_t status = 0;
};

struct IsoTransferRequest {
    static constexpr std::size_t kEndpoint = 0;
    static constexpr std::size_t kTotal = 5;
    static constexpr std::size_t kCount = 13;
    static constexpr std::size_t kPackets = 17;  // count packets, then the OUT data
    static constexpr std::size_t kHeaderSize = 17;

    std::uint8_t endpoint = 0;
    std::uint32_t total = 0;
    std::uint16_t count = 0;
    Bytes packets;  // count * IsoPacket::kSize bytes
    Bytes outData;  // total bytes for OUT, empty for IN

    bool in() const { return (endpoint & 0x80) != 0; }
    // The reply's payload length.
    std::uint64_t replyLength() const;

    // Invalid: a cut header, a count above 16 bits, packets or OUT data
    // missing, a reply that would not fit in a message, a packet length
    // above 16 bits, or packets longer than the total together.
    static std::optional<IsoTransferRequest> decode(Bytes payload);
    // The message as a client sends it: the packets' lengths, their sum as
    // the total, then out.
    static std::unique_ptr<Message> encode(std::uint8_t type, std::uint32_t deviceAddress, std::uint8_t endpoint,
                                           const std::vector<std::uint32_t>& lengths, Bytes out = {});
};

struct IsoTransferReply {
    static constexpr std::size_t kStatus = 0;  // the bytes transferred, or a negative status
    static constexpr std::size_t kValue = 4;
    static constexpr std::size_t kStartFrame = 8;
    static constexpr std::size_t kPackets = 12;  // count packet results, then the IN data
    static constexpr std::uint32_t kRefusalSize = 12;

    static constexpr std::size_t dataOffset(std::size_t count) { return kPackets + IsoPacket::kSize * count; }

    // replyType: MSG_ISO_TRANSFER_REPLY or MSG_ISO_TRANSFER_PACKED_REPLY.
    static std::unique_ptr<Message> create(const Message& request, const IsoTransferRequest& decoded,
                                           std::uint8_t replyType, bool unfilled);
    // MSG_ISO_TRANSFER_REPLY (for either request type) with status -1.
    static std::unique_ptr<Message> refusal(const Message& request);
    static std::uint8_t* packetResults(Message& reply) { return reply.payload().data() + kPackets; }
    static std::uint8_t* inData(Message& reply, std::size_t count) { return reply.payload().data() + dataOffset(count); }
    // Clears what an unfilled reply's transfer did not write, packs a
    // packed IN reply (or turns it into a plain one when it cannot be
    // packed) and writes the results.
    static void complete(Message& reply, std::size_t count, bool in, bool unfilled, std::int32_t status,
                         std::uint32_t actual, std::uint32_t value, std::uint64_t startFrame);

    std::int32_t status = 0;
    std::int32_t value = 0;
    std::uint32_t startFrame = 0;
    std::vector<IsoPacket> packets;
    Bytes data;

    // A reply of count packets; invalid when it cannot hold their results.
    static std::optional<IsoTransferReply> decode(Bytes payload, std::size_t count);
};

// ---- Endpoint and device operations --------------------------------------

// MSG_CLEAR_HALT, MSG_RESET_ENDPOINT, MSG_ABORT_ENDPOINT and
// MSG_ABORT_RESET_ENDPOINT; each answered by a StatusReply.
struct EndpointRequest {
    static constexpr std::size_t kEndpoint = 0;
    static constexpr std::size_t kSize = 4;

    std::uint32_t endpoint = 0;

    // Invalid: shorter than the endpoint word.
    static std::optional<EndpointRequest> decode(Bytes payload);
    std::unique_ptr<Message> encode(std::uint8_t type, std::uint32_t deviceAddress) const;
};

// MSG_RESET_CONFIGURE, answered by a MSG_RESET_DEVICE_REPLY StatusReply
// (MSG_RESET_DEVICE has no payload).
struct ResetConfigureRequest {
    static constexpr std::size_t kConfigurationValue = 0;
    static constexpr std::size_t kInterfaceCount = 1;
    static constexpr std::size_t kAlternateSettings = 2;
    static constexpr std::size_t kSize = 18;

    std::int8_t configurationValue = 0;
    std::int8_t interfaceCount = 0;
    std::array<std::int8_t, 16> alternateSettings{};

    // Invalid: shorter than its 18 bytes.
    static std::optional<ResetConfigureRequest> decode(Bytes payload);
    std::unique_ptr<Message> encode(std::uint32_t deviceAddress) const;
};

// MSG_DATA_OP6 and MSG_DATA_OP7, answered by a StatusReply.
struct DataOpRequest {
    static constexpr std::size_t kLength = 4;
    static constexpr std::size_t kData = 8;
    static constexpr std::size_t kHeaderSize = 8;

    Bytes data;

    // Invalid: a cut header or fewer data bytes than announced.
    static std::optional<DataOpRequest> decode(Bytes payload);
    // outData goes behind the header, announced as `length`.
    static std::unique_ptr<Message> encode(std::uint8_t type, std::uint32_t deviceAddress, std::uint32_t length,
                                           Bytes outData);
};

} // namespace layout
