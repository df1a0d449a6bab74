// The TLS material of a TLS service: the server's certificate chain and key
// (both from the SSLCert file), the CA chain and CRL that client
// certificates are checked against, a seeded random generator, and the
// server configuration every session of the service is set up from.
//
// Loaded whole at every start of the service and never changed afterwards,
// so sessions share it without a lock (the library's random generator and
// RSA key carry their own locks). Each session holds the material it was
// set up from, so a reload never pulls it from under a live session.
#pragma once

#include "net/server_settings.h"

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/pk.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crl.h>
#include <mbedtls/x509_crt.h>

#include <memory>
#include <string>

class TlsServerConfig {
public:
    // The material the settings name, or null once the failure is logged.
    static std::shared_ptr<const TlsServerConfig> load(const NetworkSettings& settings);
    ~TlsServerConfig();
    TlsServerConfig(const TlsServerConfig&) = delete;
    TlsServerConfig& operator=(const TlsServerConfig&) = delete;

    const mbedtls_ssl_config* config() const { return &config_; }
    // Whether client certificates can be verified at all (SSLCAFile).
    bool hasCa() const { return hasCa_; }

private:
    TlsServerConfig();
    bool loadFiles(const NetworkSettings& settings);

    mbedtls_x509_crt ownChain_;
    mbedtls_x509_crt caChain_;
    mbedtls_x509_crl crl_;
    mbedtls_pk_context key_;
    mbedtls_entropy_context entropy_;
    mbedtls_ctr_drbg_context random_;
    mbedtls_ssl_config config_;
    bool hasCa_ = false;
    bool withCrl_ = false;
};

// The library's text for an error number.
std::string tlsErrorText(int error);

// The authentication mode of a handshake that starts now: SSLUseClientCerts
// "1" requires a certificate; otherwise one is asked for and checked when
// there is a CA to check it against, and not asked for when there is none.
int tlsClientAuthMode(const TlsServerConfig& config);
