// A relayed client's connection: its link as a Transport, plain
// ("(Rendalo)") or inside TLS with the server as the TLS server.
#pragma once

#include "net/message.h"
#include "net/tls_config.h"
#include "net/tls_session.h"
#include "net/transport.h"
#include "relay/relay_link.h"

#include <cstdint>
#include <memory>
#include <vector>

class RelayLinkTransport : public Transport {
public:
    // The smallest packet its link takes: the connection reads a frame's
    // prefix, then its body, and a read takes a packet whole when the packet
    // holds no more than the read asks for, so a client may send a frame as
    // one packet or as its prefix and then its body. A shorter packet breaks
    // the stream.
    static constexpr std::size_t kSmallestPacket = kFramePrefixSize;

    explicit RelayLinkTransport(std::unique_ptr<RelayLink> link) : link_(std::move(link)) {}

    int setNoDelay() override { return 0; }
    Readiness prepare(Clock::time_point) override { return Readiness::Ready; }
    long receiveSome(void* buffer, std::size_t length) override;
    long send(const void* buffer, std::size_t length, bool more) override;
    long sendNow(const void* buffer, std::size_t length) override;
    int shutdown() override;
    void close() override;
    std::string describe() override { return "(Rendalo)"; }
    void chargeTo(std::shared_ptr<ConnectionBudget> budget) override;

private:
    std::unique_ptr<RelayLink> link_;   // until close
    std::vector<std::uint8_t> gathered_;  // the pieces of a frame handed over so far
    std::shared_ptr<ConnectionBudget> budget_;
    BudgetCharge gatheredCharge_;  // what gathered_ holds, charged to budget_
};

// A link as a TLS session's byte stream: every record the session writes
// goes out as one packet, and the session reads the packets' bytes.
class RelayLinkByteStream : public TlsByteStream {
public:
    explicit RelayLinkByteStream(RelayLink& link) : link_(link) {}
    long sendSome(const unsigned char* bytes, std::size_t length) override;
    long receiveSome(unsigned char* bytes, std::size_t length) override;
    void waitReady(bool forWrite, Clock::time_point deadline) override;
    void wake() override { link_.endWaits(); }

private:
    RelayLink& link_;
};

class RelayTlsTransport : public Transport {
public:
    // The smallest packet its link takes: the session reads a record's
    // header, then its body, and a body may be a single byte (a
    // ChangeCipherSpec), so only an empty packet breaks the stream.
    static constexpr std::size_t kSmallestPacket = 1;

    RelayTlsTransport(std::unique_ptr<RelayLink> link, std::shared_ptr<const TlsServerConfig> config);
    ~RelayTlsTransport() override;

    int setNoDelay() override { return 0; }
    Readiness prepare(Clock::time_point deadline) override;
    long receiveSome(void* buffer, std::size_t length) override;
    long send(const void* buffer, std::size_t length, bool more) override;
    long sendNow(const void* buffer, std::size_t length) override;
    int shutdown() override;
    void close() override;
    std::string describe() override;
    void chargeTo(std::shared_ptr<ConnectionBudget> budget) override;

private:
    std::unique_ptr<RelayLink> link_;
    RelayLinkByteStream stream_;
    std::unique_ptr<TlsSession> session_;  // until close
};
