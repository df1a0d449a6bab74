#include "net/tls_session.h"

#include "foundation/log.h"

#include <mbedtls/net_sockets.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace {

bool wantsStream(int result)
{
    return result == MBEDTLS_ERR_SSL_WANT_READ || result == MBEDTLS_ERR_SSL_WANT_WRITE;
}

bool peerClosed(int result)
{
    return result == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY || result == MBEDTLS_ERR_SSL_CONN_EOF;
}

// The certificate's text on one line: the log holds one line per event.
std::string certificateLine(const mbedtls_x509_crt& certificate)
{
    char text[4096] = "";
    if (mbedtls_x509_crt_info(text, sizeof text, "", &certificate) < 0)
        return {};
    std::string line(text);
    std::replace_if(line.begin(), line.end(), [](char c) { return c == '\r' || c == '\n' || c == '\t'; }, ' ');
    return line;
}

} // namespace

TlsSession::TlsSession(std::shared_ptr<const TlsServerConfig> config, TlsByteStream& stream)
    : config_(std::move(config)), stream_(stream)
{
    mbedtls_ssl_init(&ssl_);
}

TlsSession::~TlsSession()
{
    mbedtls_ssl_free(&ssl_);
}

int TlsSession::sendCallback(void* self, const unsigned char* bytes, std::size_t length)
{
    auto* session = static_cast<TlsSession*>(self);
    const long sent = session->stream_.sendSome(bytes, length);
    if (sent >= 0)
        return static_cast<int>(sent);
    if (sent == TlsByteStream::kWouldBlock)
        return MBEDTLS_ERR_SSL_WANT_WRITE;
    session->streamErrno_ = errno;
    return errno == EPIPE || errno == ECONNRESET ? MBEDTLS_ERR_NET_CONN_RESET : MBEDTLS_ERR_NET_SEND_FAILED;
}

int TlsSession::receiveCallback(void* self, unsigned char* bytes, std::size_t length)
{
    auto* session = static_cast<TlsSession*>(self);
    const long received = session->stream_.receiveSome(bytes, length);
    if (received >= 0)
        return static_cast<int>(received);
    if (received == TlsByteStream::kWouldBlock)
        return MBEDTLS_ERR_SSL_WANT_READ;
    session->streamErrno_ = errno;
    return errno == ECONNRESET ? MBEDTLS_ERR_NET_CONN_RESET : MBEDTLS_ERR_NET_RECV_FAILED;
}

int TlsSession::errnoOf(int result) const
{
    if (result == MBEDTLS_ERR_NET_CONN_RESET)
        return ECONNRESET;
    if ((result == MBEDTLS_ERR_NET_SEND_FAILED || result == MBEDTLS_ERR_NET_RECV_FAILED) && streamErrno_ != 0)
        return streamErrno_;
    // A broken record or a fatal alert: the stream is of no further use.
    return EPROTO;
}

Transport::Readiness TlsSession::handshake(Clock::time_point deadline)
{
    std::unique_lock lock(mutex_);
    if (!setUp_) {
        const int result = mbedtls_ssl_setup(&ssl_, config_->config());
        if (result != 0) {
            logMessage(LOG_ERR, "Error 0x%04x calling ssl_setup, %s", std::abs(result), tlsErrorText(result).c_str());
            return Transport::Readiness::Refused;
        }
        // Chosen per handshake, so a change of the key applies to the next
        // client without touching the configuration other sessions share.
        mbedtls_ssl_set_hs_authmode(&ssl_, tlsClientAuthMode(*config_));
        mbedtls_ssl_set_bio(&ssl_, this, sendCallback, receiveCallback, nullptr);
        setUp_ = true;
    }
    // The handshake's arithmetic takes milliseconds: a caller that cannot
    // wait (the accept thread) leaves all of it to the client's own thread.
    if (Clock::now() >= deadline)
        return Transport::Readiness::Waiting;
    for (;;) {
        if (stopped_)
            return Transport::Readiness::Refused;
        const int result = mbedtls_ssl_handshake(&ssl_);
        if (result == 0)
            return acceptPeer() ? Transport::Readiness::Ready : Transport::Readiness::Refused;
        if (!wantsStream(result)) {
            logMessage(LOG_ERR, "Error -0x%04x during SSL handshake, %s", std::abs(result),
                       tlsErrorText(result).c_str());
            return Transport::Readiness::Refused;
        }
        if (Clock::now() >= deadline)
            return Transport::Readiness::Waiting;
        lock.unlock();
        stream_.waitReady(result == MBEDTLS_ERR_SSL_WANT_WRITE, deadline);
        lock.lock();
    }
}

bool TlsSession::acceptPeer()
{
    const mbedtls_x509_crt* certificate = mbedtls_ssl_get_peer_cert(&ssl_);
    if (!certificate)
        return true;
    // The library's optional mode lets a client in whose certificate failed
    // its check; a certificate that is shown must be a good one.
    if (mbedtls_ssl_get_verify_result(&ssl_) != 0) {
        const int error = MBEDTLS_ERR_X509_CERT_VERIFY_FAILED;
        logMessage(LOG_ERR, "Error -0x%04x during SSL handshake, %s", std::abs(error), tlsErrorText(error).c_str());
        return false;
    }
    peerCertificate_ = certificateLine(*certificate);
    return true;
}

long TlsSession::read(void* buffer, std::size_t length)
{
    for (;;) {
        if (stopped_)
            return 0;
        int result;
        {
            std::lock_guard lock(mutex_);
            result = mbedtls_ssl_read(&ssl_, static_cast<unsigned char*>(buffer), length);
            if (result < 0 && !wantsStream(result) && !peerClosed(result))
                errno = errnoOf(result);
        }
        if (result >= 0)
            return result;
        // A peer that closes without its goodbye has closed all the same.
        if (peerClosed(result))
            return 0;
        if (!wantsStream(result))
            return -1;
        stream_.waitReady(result == MBEDTLS_ERR_SSL_WANT_WRITE, Clock::time_point::max());
    }
}

long TlsSession::write(const void* buffer, std::size_t length)
{
    const auto* bytes = static_cast<const unsigned char*>(buffer);
    for (;;) {
        if (stopped_) {
            errno = EPIPE;
            return -1;
        }
        int result;
        {
            std::lock_guard lock(mutex_);
            // The library finishes a record it began only when given the
            // same length again.
            const std::size_t record = pendingRecord_ ? pendingRecord_ : length;
            result = mbedtls_ssl_write(&ssl_, bytes, record);
            if (result > 0) {
                pendingRecord_ = 0;
                return result;
            }
            if (wantsStream(result)) {
                pendingRecord_ = std::min(record, static_cast<std::size_t>(mbedtls_ssl_get_max_out_record_payload(&ssl_)));
            } else {
                errno = errnoOf(result);
                return -1;
            }
        }
        stream_.waitReady(result == MBEDTLS_ERR_SSL_WANT_WRITE, Clock::time_point::max());
    }
}

long TlsSession::writeNow(const void* buffer, std::size_t length)
{
    if (stopped_) {
        errno = EPIPE;
        return -1;
    }
    const auto* bytes = static_cast<const unsigned char*>(buffer);
    std::lock_guard lock(mutex_);
    if (pendingRecord_)
        return 0;
    const std::size_t recordLimit = static_cast<std::size_t>(mbedtls_ssl_get_max_out_record_payload(&ssl_));
    std::size_t sent = 0;
    while (sent < length) {
        const std::size_t record = std::min(length - sent, recordLimit);
        const int result = mbedtls_ssl_write(&ssl_, bytes + sent, record);
        if (result > 0) {
            sent += static_cast<std::size_t>(result);
            continue;
        }
        if (wantsStream(result)) {
            // The record is the library's now; write() finishes it.
            pendingRecord_ = record;
            break;
        }
        if (sent > 0)
            break;
        errno = errnoOf(result);
        return -1;
    }
    return static_cast<long>(sent);
}

void TlsSession::stop()
{
    {
        std::unique_lock lock(mutex_, std::try_to_lock);
        // Goodbye only when the library has nothing half sent and no other
        // call is in it; one try, the stream does not wait.
        if (lock.owns_lock() && setUp_ && !pendingRecord_ && !stopped_ &&
            ssl_.state == MBEDTLS_SSL_HANDSHAKE_OVER)
            mbedtls_ssl_close_notify(&ssl_);
        stopped_ = true;
    }
    stream_.wake();
}
