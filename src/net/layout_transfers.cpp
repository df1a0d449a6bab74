/*
 * Encodes and decodes the payloads of control, bulk, interrupt, isochronous, endpoint and device
 * requests, and builds and completes their replies. A handler decodes a request, creates a reply
 * sized from the decoded record, lets the transfer write the IN data into it, and then calls the
 * matching complete. Complete stores the status and, for an unfilled reply, zeroes every data byte
 * the transfer left unwritten. An isochronous reply of the packed type also has its packet data
 * compacted, or it falls back to the plain reply type when compacting fails.
 */
#include "net/layout_transfers.h"

#include "foundation/byte_order.h"

#include <algorithm>
#include <cstring>

namespace layout {

namespace {

// A reply whose IN data area (from dataOffset on) the transfer fills; when
// unfilled it is not zeroed beforehand, and its completion clears whatever
// the transfer did not write.
std::unique_ptr<Message> transferReplyTo(const Message& request, std::uint8_t type, std::uint32_t payloadLength,
                                         std::uint32_t dataOffset, bool unfilled)
{
    // An unfilled reply saves zeroing a data area that the transfer will overwrite. That is
    // allowed only because complete clears whatever the transfer did not write.
    auto reply = unfilled ? Message::createUnfilled(type, payloadLength, dataOffset) : Message::create(type, payloadLength);
    // The reply repeats the request's tags.
    reply->copyTagsFrom(request);
    return reply;
}

// Zeroes the bytes of an unfilled data area [offset, offset + length) from
// `written` on, so that no stale memory ever leaves the server.
void clearUnwritten(MutableBytes payload, std::size_t offset, std::size_t length, std::size_t written)
{
    // An offset at or past the end of the payload has nothing to clear.
    if (offset >= payload.size())
        return;
    // The area is clipped to the payload. For example, with offset 4, length 100 and a 20-byte
    // payload it becomes 16 bytes; with written 10, bytes 14 to 19 are zeroed.
    length = std::min(length, payload.size() - offset);
    if (written < length)
        std::memset(payload.data() + offset + written, 0, length - written);
}

std::uint32_t packetWord(const std::uint8_t* packets, std::size_t index, std::size_t field)
{
    // Each packet descriptor is IsoPacket::kSize bytes. This reads the little-endian word at
    // `field` inside descriptor `index`.
    return loadLE<std::uint32_t>(packets + IsoPacket::kSize * index + field);
}

// Each packet's data sits at the sum of the lengths before it; what the
// transfer did not write of it, and of the area behind the last packet, is
// zeroed. A failed transfer wrote nothing that counts.
void clearUnwrittenPackets(Message& reply, std::size_t count, std::int32_t status)
{
    const std::size_t dataOffset = IsoTransferReply::dataOffset(count);
    const MutableBytes payload = reply.payload();
    const std::size_t size = payload.size();
    if (dataOffset >= size)
        return;
    const std::uint8_t* packets = payload.data() + IsoTransferReply::kPackets;
    std::size_t offset = 0;
    // When the status is negative the loop is skipped, so offset stays 0 and the final call zeroes
    // the whole data area.
    for (std::size_t i = 0; status >= 0 && i < count; ++i) {
        const std::size_t length = packetWord(packets, i, IsoPacket::kLength);
        const std::size_t got = packetWord(packets, i, IsoPacket::kActual);
        // A packet whose declared length runs past the payload stops the walk; everything from its
        // offset on is then zeroed by the final call.
        if (offset + length > size - dataOffset)
            break;
        // For example, lengths 8 and 8 with actuals 5 and 8 clear bytes 5 to 7 of the first packet
        // and nothing of the second.
        clearUnwritten(payload, dataOffset + offset, length, got);
        offset += length;
    }
    // The break above keeps offset within size - dataOffset, so this length cannot wrap.
    clearUnwritten(payload, dataOffset + offset, size - dataOffset - offset, 0);
}

// Moves each packet's data right behind the previous packet's actual bytes
// and cuts the reply; false (nothing moved) when the packet results do not
// describe data inside the reply.
bool pack(Message& reply, std::size_t count, std::uint32_t actual)
{
    const std::size_t dataOffset = IsoTransferReply::dataOffset(count);
    const MutableBytes payload = reply.payload();
    const std::uint8_t* packets = payload.data() + IsoTransferReply::kPackets;
    std::uint64_t lengths = 0;
    std::uint64_t actuals = 0;
    // The whole table is validated before anything moves, so a false return leaves the reply
    // untouched.
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint32_t length = packetWord(packets, i, IsoPacket::kLength);
        const std::uint32_t got = packetWord(packets, i, IsoPacket::kActual);
        // No packet may report more bytes than its length.
        if (got > length)
            return false;
        // The sums are 64-bit, so adding up 32-bit lengths cannot overflow here.
        lengths += length;
        actuals += got;
    }
    // The per-packet actuals must add up to the transfer's actual count, and the declared lengths
    // must fit behind dataOffset.
    if (actuals != actual || dataOffset + lengths > payload.size())
        return false;
    std::uint8_t* data = payload.data() + dataOffset;
    std::size_t src = 0;
    std::size_t dst = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint32_t length = packetWord(packets, i, IsoPacket::kLength);
        const std::uint32_t got = packetWord(packets, i, IsoPacket::kActual);
        // The data only ever moves left (dst never exceeds src), and the regions can overlap, so
        // memmove is used. With lengths 8, 8, 8 and actuals 3, 8, 0, the second packet moves from
        // 8 to 3, and dst ends at 11.
        if (i > 0 && got > 0 && dst != src)
            std::memmove(data + dst, data + src, got);
        dst += got;
        src += length;
    }
    // Cuts the reply so that it ends right behind the compacted bytes: dataOffset + 11 in the
    // example above.
    reply.truncatePayload(static_cast<std::uint32_t>(dataOffset + actual));
    return true;
}

} // namespace

// ---- Control transfers ---------------------------------------------------

ControlSetup ControlSetup::read(const std::uint8_t* p)
{
    // Reads the field layout of the SETUP bytes: two single bytes, then wValue, wIndex and wLength
    // as little-endian 16-bit words at 2, 4 and 6.
    return {p[0], p[1], loadLE<std::uint16_t>(p + 2), loadLE<std::uint16_t>(p + 4), loadLE<std::uint16_t>(p + 6)};
}

void ControlSetup::write(std::uint8_t* p) const
{
    p[0] = bmRequestType;
    p[1] = bRequest;
    storeLE(p + 2, wValue);
    storeLE(p + 4, wIndex);
    storeLE(p + 6, wLength);
}

std::optional<SetupAndData> SetupAndData::read(Bytes payload, std::size_t setupOffset, std::size_t dataOffset)
{
    // Only dataOffset is checked. The 8 setup bytes are read at setupOffset, so callers must place
    // them inside the first dataOffset bytes.
    if (payload.size() < dataOffset)
        return std::nullopt;
    SetupAndData read{ControlSetup::read(payload.data() + setupOffset), {}};
    // An IN setup takes no OUT data: outData stays empty, and any bytes after the setup are
    // ignored.
    if (!read.setup.in()) {
        // The subtraction cannot wrap, because the size was checked against dataOffset first.
        if (payload.size() - dataOffset < read.setup.wLength)
            return std::nullopt;
        read.outData = payload.subspan(dataOffset, read.setup.wLength);
    }
    return read;
}

std::optional<ControlTransferRequest> ControlTransferRequest::decode(Bytes payload)
{
    const auto read = SetupAndData::read(payload, kSetup, kData);
    if (!read)
        return std::nullopt;
    // The endpoint byte is read after SetupAndData::read succeeds, which guarantees at least kData
    // bytes.
    return ControlTransferRequest{payload[kEndpoint], read->setup, read->outData};
}

std::unique_ptr<Message> ControlTransferRequest::encode(std::uint32_t deviceAddress) const
{
    // The payload length follows outData.size(), so wLength is written as given, whatever the data
    // length.
    auto message = addressed(MSG_CONTROL_TRANSFER, deviceAddress, static_cast<std::uint32_t>(kData + outData.size()));
    std::uint8_t* p = message->payload().data();
    p[kEndpoint] = endpoint;
    setup.write(p + kSetup);
    std::copy(outData.begin(), outData.end(), p + kData);
    return message;
}

std::size_t ControlTransferRequest::replyLength() const
{
    // An IN request reserves wLength bytes behind kData; an OUT request needs only the header. An
    // IN request with wLength 18 gets kData + 18.
    return ControlTransferReply::kData + (setup.in() ? setup.wLength : 0u);
}

std::unique_ptr<Message> ControlTransferReply::create(const Message& request, const ControlTransferRequest& decoded)
{
    auto reply = replyTo(request, MSG_CONTROL_TRANSFER_REPLY, static_cast<std::uint32_t>(decoded.replyLength()));
    // The reply repeats the request's setup bytes. The subspan needs the request to hold them,
    // which a successful decode is assumed to ensure.
    const Bytes setup = request.payload().subspan(ControlTransferRequest::kSetup, ControlTransferRequest::kSetupSize);
    std::copy(setup.begin(), setup.end(), reply->payload().begin() + kSetup);
    return reply;
}

std::unique_ptr<Message> ControlTransferReply::refusal(const Message& request)
{
    auto reply = replyTo(request, MSG_CONTROL_TRANSFER_REPLY, kData);
    const Bytes payload = request.payload();
    // A request that failed to decode may be shorter than the setup. Only the setup bytes actually
    // present are echoed, clipped to kSetupSize; the rest of the reply's setup stays as created.
    if (payload.size() > ControlTransferRequest::kSetup) {
        const Bytes setup = payload.subspan(ControlTransferRequest::kSetup,
                                            std::min(payload.size() - ControlTransferRequest::kSetup,
                                                     ControlTransferRequest::kSetupSize));
        std::copy(setup.begin(), setup.end(), reply->payload().begin() + kSetup);
    }
    // A refusal completes with a bad-request status and an actual count of 0.
    complete(*reply, kStatusBadRequest, 0);
    return reply;
}

void ControlTransferReply::complete(Message& reply, std::int32_t status, std::uint32_t actual)
{
    storeStatus(reply.payload(), kStatus, status);
    // The actual byte count is stored little-endian beside the status.
    storeLE<std::uint32_t>(reply.payload().data() + kActual, actual);
}

std::optional<ControlTransferReply> ControlTransferReply::decode(Bytes payload)
{
    if (payload.size() < kData)
        return std::nullopt;
    ControlTransferReply reply;
    // The length check against kData is relied on here, so the setup, status and actual fields are
    // assumed to lie before kData.
    std::copy_n(payload.begin() + kSetup, reply.setup.size(), reply.setup.begin());
    reply.status = loadStatus(payload, kStatus);
    reply.actual = loadLE<std::uint32_t>(payload.data() + kActual);
    // Everything after the header is returned as data, with no check against the actual count.
    reply.data = payload.subspan(kData);
    return reply;
}

// ---- Bulk and interrupt transfers ----------------------------------------

std::optional<BulkTransferRequest> BulkTransferRequest::decode(Bytes payload)
{
    if (payload.size() < kHeaderSize)
        return std::nullopt;
    BulkTransferRequest request;
    request.endpoint = payload[kEndpoint];
    request.length = loadLE<std::uint32_t>(payload.data() + kLength);
    if (request.in()) {
        // The 64-bit sum keeps a length near 2^32 from wrapping past the check on the maximum
        // reply payload.
        if (BulkTransferReply::kData + std::uint64_t{request.length} > kMaxReplyPayload)
            return std::nullopt;
    } else {
        // An OUT request must carry all `length` bytes after kData. This assumes kData is no
        // larger than kHeaderSize, which the length check above enforces.
        if (payload.size() - kData < request.length)
            return std::nullopt;
        request.outData = payload.subspan(kData, request.length);
    }
    return request;
}

std::unique_ptr<Message> BulkTransferRequest::encode(std::uint8_t type, std::uint32_t deviceAddress) const
{
    // The area from kData on is created unfilled, and the copy below fills all of it, because the
    // payload is exactly kData + outData.size() bytes.
    auto message = Message::createUnfilled(type, static_cast<std::uint32_t>(kData + outData.size()), kData);
    message->setDeviceAddress(deviceAddress);
    std::uint8_t* p = message->payload().data();
    p[kEndpoint] = endpoint;
    storeLE(p + kLength, length);
    std::copy(outData.begin(), outData.end(), p + kData);
    return message;
}

std::size_t BulkTransferRequest::replyLength() const
{
    return BulkTransferReply::kData + (in() ? length : 0u);
}

std::unique_ptr<Message> BulkTransferReply::create(const Message& request, const BulkTransferRequest& decoded,
                                                   bool unfilled)
{
    return transferReplyTo(request, MSG_BULK_TRANSFER_REPLY, static_cast<std::uint32_t>(decoded.replyLength()), kData,
                           unfilled);
}

std::unique_ptr<Message> BulkTransferReply::refusal(const Message& request)
{
    return StatusReply::refusal(request, MSG_BULK_TRANSFER_REPLY);
}

void BulkTransferReply::complete(Message& reply, std::int32_t status, std::uint32_t actual, bool unfilled)
{
    const MutableBytes payload = reply.payload();
    // On failure nothing written counts, so the whole data area is zeroed; on success only the
    // bytes past `actual` are zeroed.
    if (unfilled)
        clearUnwritten(payload, kData, payload.size() - kData, status < 0 ? 0 : actual);
    // The status field does double duty: it holds the negative status on failure, and the byte
    // count moved on success.
    storeStatus(payload, kStatus, status < 0 ? status : static_cast<std::int32_t>(actual));
}

std::optional<BulkTransferReply> BulkTransferReply::decode(Bytes payload)
{
    if (payload.size() < kData)
        return std::nullopt;
    return BulkTransferReply{loadStatus(payload, kStatus), payload.subspan(kData)};
}

// ---- Isochronous transfers -----------------------------------------------

std::uint64_t IsoTransferRequest::replyLength() const
{
    // The result is 64-bit, so a large total cannot wrap before decode compares it with
    // kMaxReplyPayload.
    return IsoTransferReply::dataOffset(count) + (in() ? total : 0u);
}

std::optional<IsoTransferRequest> IsoTransferRequest::decode(Bytes payload)
{
    if (payload.size() < kHeaderSize)
        return std::nullopt;
    IsoTransferRequest request;
    request.endpoint = payload[kEndpoint];
    request.total = loadLE<std::uint32_t>(payload.data() + kTotal);
    const std::uint32_t count = loadLE<std::uint32_t>(payload.data() + kCount);
    // The count travels on in 16 bits.
    if (count > 0xffff)
        return std::nullopt;
    request.count = static_cast<std::uint16_t>(count);
    const std::uint64_t packetBytes = std::uint64_t{IsoPacket::kSize} * count;
    // This cannot wrap, because the size was checked against kHeaderSize above.
    const std::uint64_t available = payload.size() - kHeaderSize;
    // The packet table must fit in every case; an OUT request must also carry all `total` data
    // bytes after the table.
    if (packetBytes > available || (!request.in() && packetBytes + request.total > available))
        return std::nullopt;
    if (request.replyLength() > kMaxReplyPayload)
        return std::nullopt;
    request.packets = payload.subspan(kPackets, packetBytes);
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint32_t length = packetWord(request.packets.data(), i, IsoPacket::kLength);
        // A packet's length travels in 16 bits to the bus.
        if (length > 0xffff)
            return std::nullopt;
        sum += length;
    }
    // The packet lengths may add up to less than total, but never to more.
    if (sum > request.total)
        return std::nullopt;
    if (!request.in())
        request.outData = payload.subspan(kPackets + packetBytes, request.total);
    return request;
}

std::unique_ptr<Message> IsoTransferRequest::encode(std::uint8_t type, std::uint32_t deviceAddress,
                                                    std::uint8_t endpoint, const std::vector<std::uint32_t>& lengths,
                                                    Bytes out)
{
    const std::size_t packetBytes = IsoPacket::kSize * lengths.size();
    auto message = addressed(type, deviceAddress, static_cast<std::uint32_t>(kPackets + packetBytes + out.size()));
    std::uint8_t* p = message->payload().data();
    p[kEndpoint] = endpoint;
    std::uint32_t total = 0;
    for (std::size_t i = 0; i < lengths.size(); ++i) {
        storeLE(p + kPackets + IsoPacket::kSize * i + IsoPacket::kLength, lengths[i]);
        // Total is the 32-bit sum of the given lengths, and the count is written as
        // lengths.size().
        total += lengths[i];
    }
    storeLE(p + kTotal, total);
    storeLE(p + kCount, static_cast<std::uint32_t>(lengths.size()));
    // The OUT data follows the packet table directly. Only the length field of each descriptor is
    // written here.
    std::copy(out.begin(), out.end(), p + kPackets + packetBytes);
    return message;
}

std::unique_ptr<Message> IsoTransferReply::create(const Message& request, const IsoTransferRequest& decoded,
                                                  std::uint8_t replyType, bool unfilled)
{
    return transferReplyTo(request, replyType, static_cast<std::uint32_t>(decoded.replyLength()),
                           static_cast<std::uint32_t>(dataOffset(decoded.count)), unfilled);
}

std::unique_ptr<Message> IsoTransferReply::refusal(const Message& request)
{
    // The refusal has a fixed size, kRefusalSize, regardless of the request's packet count.
    auto reply = replyTo(request, MSG_ISO_TRANSFER_REPLY, kRefusalSize);
    storeStatus(reply->payload(), kStatus, kStatusBadRequest);
    return reply;
}

void IsoTransferReply::complete(Message& reply, std::size_t count, bool in, bool unfilled, std::int32_t status,
                                std::uint32_t actual, std::uint32_t value, std::uint64_t startFrame)
{
    // Clearing runs before packing, so even if packing fails and the reply falls back to the plain
    // type, no unwritten bytes remain in it.
    if (unfilled)
        clearUnwrittenPackets(reply, count, status);
    // An OUT transfer has no data to pack.
    if (reply.type() == MSG_ISO_TRANSFER_PACKED_REPLY && (status < 0 || (in && !pack(reply, count, actual))))
        reply.setType(MSG_ISO_TRANSFER_REPLY);
    std::uint8_t* payload = reply.payload().data();
    storeStatus(reply.payload(), kStatus, status < 0 ? status : static_cast<std::int32_t>(actual));
    // Only the low 16 bits of value are kept, and they are sign-extended. For example, 0xFFFF
    // becomes -1 and is stored as 0xFFFFFFFF.
    storeLE<std::uint32_t>(payload + kValue, static_cast<std::uint32_t>(static_cast<std::int16_t>(value & 0xffff)));
    // The start frame is cut to its low 32 bits.
    storeLE<std::uint32_t>(payload + kStartFrame, static_cast<std::uint32_t>(startFrame));
}

std::optional<IsoTransferReply> IsoTransferReply::decode(Bytes payload, std::size_t count)
{
    // The division form keeps count * IsoPacket::kSize from overflowing while it checks that the
    // packet table fits.
    if (payload.size() < kPackets || (payload.size() - kPackets) / IsoPacket::kSize < count)
        return std::nullopt;
    IsoTransferReply reply;
    reply.status = loadStatus(payload, kStatus);
    // Value is read as a signed 32-bit word, matching how complete sign-extends it.
    reply.value = loadStatus(payload, kValue);
    reply.startFrame = loadLE<std::uint32_t>(payload.data() + kStartFrame);
    const std::uint8_t* packets = payload.data() + kPackets;
    for (std::size_t i = 0; i < count; ++i) {
        reply.packets.push_back({packetWord(packets, i, IsoPacket::kLength), packetWord(packets, i, IsoPacket::kActual),
                                 static_cast<std::int32_t>(packetWord(packets, i, IsoPacket::kStatus))});
    }
    // The data starts after the packet table that dataOffset(count) describes. The count comes
    // from the caller, because the reply does not carry it.
    reply.data = payload.subspan(dataOffset(count));
    return reply;
}

// ---- Endpoint and device operations --------------------------------------

std::optional<EndpointRequest> EndpointRequest::decode(Bytes payload)
{
    if (payload.size() < kSize)
        return std::nullopt;
    // The endpoint is a full little-endian 32-bit word here, unlike the one-byte endpoint in the
    // transfer requests.
    return EndpointRequest{loadLE<std::uint32_t>(payload.data() + kEndpoint)};
}

std::unique_ptr<Message> EndpointRequest::encode(std::uint8_t type, std::uint32_t deviceAddress) const
{
    auto message = addressed(type, deviceAddress, kSize);
    storeLE(message->payload().data() + kEndpoint, endpoint);
    return message;
}

std::optional<ResetConfigureRequest> ResetConfigureRequest::decode(Bytes payload)
{
    if (payload.size() < kSize)
        return std::nullopt;
    ResetConfigureRequest request;
    // Each byte is read as signed, so 0xFF becomes -1.
    request.configurationValue = static_cast<std::int8_t>(payload[kConfigurationValue]);
    request.interfaceCount = static_cast<std::int8_t>(payload[kInterfaceCount]);
    // Every entry of alternateSettings is read, whatever interfaceCount says; kSize is relied on
    // to cover them all.
    for (std::size_t i = 0; i < request.alternateSettings.size(); ++i)
        request.alternateSettings[i] = static_cast<std::int8_t>(payload[kAlternateSettings + i]);
    return request;
}

std::unique_ptr<Message> ResetConfigureRequest::encode(std::uint32_t deviceAddress) const
{
    auto message = addressed(MSG_RESET_CONFIGURE, deviceAddress, kSize);
    std::uint8_t* p = message->payload().data();
    p[kConfigurationValue] = static_cast<std::uint8_t>(configurationValue);
    p[kInterfaceCount] = static_cast<std::uint8_t>(interfaceCount);
    for (std::size_t i = 0; i < alternateSettings.size(); ++i)
        p[kAlternateSettings + i] = static_cast<std::uint8_t>(alternateSettings[i]);
    return message;
}

std::optional<DataOpRequest> DataOpRequest::decode(Bytes payload)
{
    if (payload.size() < kHeaderSize)
        return std::nullopt;
    const std::uint32_t length = loadLE<std::uint32_t>(payload.data() + kLength);
    // The declared length must fit in the bytes after the header.
    if (length > payload.size() - kHeaderSize)
        return std::nullopt;
    return DataOpRequest{payload.subspan(kData, length)};
}

std::unique_ptr<Message> DataOpRequest::encode(std::uint8_t type, std::uint32_t deviceAddress, std::uint32_t length,
                                               Bytes outData)
{
    auto message = addressed(type, deviceAddress, static_cast<std::uint32_t>(kData + outData.size()));
    std::uint8_t* p = message->payload().data();
    // The length is written as given and may differ from outData.size(), which alone sets the
    // payload length.
    storeLE(p + kLength, length);
    std::copy(outData.begin(), outData.end(), p + kData);
    return message;
}

} // namespace layout
