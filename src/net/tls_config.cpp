/*
 * Builds and owns the TLS material of a server: the certificate chain and key both come from the
 * one SSLCert file, a CA chain and CRL are optional, and a seeded random generator feeds the
 * configuration. load is the only way to create one; any failing step is logged and turns the
 * whole load into null. The configuration keeps pointers into this object's own chains, key and
 * generator, so the object must outlive every session set up from config().
 */
#include "net/tls_config.h"

#include "foundation/log.h"
#include "foundation/property_store.h"

#include <mbedtls/error.h>

#include <cstdlib>

std::string tlsErrorText(int error)
{
    char text[255] = "";
    mbedtls_strerror(error, text, sizeof text);
    return text;
}

int tlsClientAuthMode(const TlsServerConfig& config)
{
    // Read on every call, so a change of the property reaches the next handshake; only the exact
    // text "1" requires a certificate.
    if (propertyStore().getProperty("SSLUseClientCerts", "0", true) == "1")
        return MBEDTLS_SSL_VERIFY_REQUIRED;
    // Without a CA no certificate could pass its check: asking for one would
    // only turn away clients that send one.
    return config.hasCa() ? MBEDTLS_SSL_VERIFY_OPTIONAL : MBEDTLS_SSL_VERIFY_NONE;
}

TlsServerConfig::TlsServerConfig()
{
    mbedtls_x509_crt_init(&ownChain_);
    mbedtls_x509_crt_init(&caChain_);
    mbedtls_ssl_config_init(&config_);
    mbedtls_ctr_drbg_init(&random_);
    mbedtls_entropy_init(&entropy_);
    mbedtls_pk_init(&key_);
    mbedtls_x509_crl_init(&crl_);
}

// Every member was initialised by the constructor, so freeing all of them is valid even after a
// load that stopped halfway.
TlsServerConfig::~TlsServerConfig()
{
    mbedtls_x509_crt_free(&ownChain_);
    mbedtls_x509_crt_free(&caChain_);
    mbedtls_ssl_config_free(&config_);
    mbedtls_ctr_drbg_free(&random_);
    mbedtls_entropy_free(&entropy_);
    mbedtls_pk_free(&key_);
    mbedtls_x509_crl_free(&crl_);
}

std::shared_ptr<const TlsServerConfig> TlsServerConfig::load(const NetworkSettings& settings)
{
    // The constructor is private, which rules out make_shared; a failed load drops this pointer,
    // and the destructor frees whatever had been parsed.
    std::shared_ptr<TlsServerConfig> material(new TlsServerConfig());
    if (!material->loadFiles(settings))
        return nullptr;
    return material;
}

bool TlsServerConfig::loadFiles(const NetworkSettings& settings)
{
    // An unset path is passed to the parser as an empty name.
    const std::string certPath = settings.sslCertPath.value_or("");
    int result = mbedtls_x509_crt_parse_file(&ownChain_, certPath.c_str());
    if (result != 0) {
        logMessage(LOG_ERR, "Error -0x%04x loading SSL Certificate file %s, %s", std::abs(result), certPath.c_str(),
                   tlsErrorText(result).c_str());
        return false;
    }
    if (settings.sslCaPath) {
        result = mbedtls_x509_crt_parse_file(&caChain_, settings.sslCaPath->c_str());
        if (result != 0) {
            logMessage(LOG_ERR, "Error %d loading SSL CA file %s, %s", std::abs(result), settings.sslCaPath->c_str(),
                       tlsErrorText(result).c_str());
            return false;
        }
        // A CRL is read only together with a CA, so a CRL path given without a CA path is ignored.
        if (settings.sslCrlPath) {
            result = mbedtls_x509_crl_parse_file(&crl_, settings.sslCrlPath->c_str());
            if (result != 0) {
                logMessage(LOG_ERR, "Error -0x%04x loading SSL CRL file %s, %s", std::abs(result),
                           settings.sslCrlPath->c_str(), tlsErrorText(result).c_str());
                return false;
            }
            withCrl_ = true;
        }
        hasCa_ = true;
    }
    // The key is parsed from the certificate file itself, so that file must hold both; a seeding
    // failure is reported with the same key-file message.
    result = mbedtls_pk_parse_keyfile(&key_, certPath.c_str(), nullptr);
    if (result == 0)
        result = mbedtls_ctr_drbg_seed(&random_, mbedtls_entropy_func, &entropy_, nullptr, 0);
    if (result != 0) {
        logMessage(LOG_ERR, "Error -0x%04x loading SSL Certificate (key) file %s, %s", std::abs(result),
                   certPath.c_str(), tlsErrorText(result).c_str());
        return false;
    }
    result = mbedtls_ssl_config_defaults(&config_, MBEDTLS_SSL_IS_SERVER, MBEDTLS_SSL_TRANSPORT_STREAM,
                                         MBEDTLS_SSL_PRESET_DEFAULT);
    if (result != 0) {
        logMessage(LOG_ERR, "Error -0x%04x setting SSL config defaults, %s", std::abs(result),
                   tlsErrorText(result).c_str());
        return false;
    }
    // The defaults still take TLS 1.0 and 1.1.
    mbedtls_ssl_conf_min_version(&config_, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_3);
    mbedtls_ssl_conf_rng(&config_, mbedtls_ctr_drbg_random, &random_);
    // Installed only when a CA was loaded; the CRL goes in only when it was loaded as well,
    // otherwise null.
    if (hasCa_)
        mbedtls_ssl_conf_ca_chain(&config_, &caChain_, withCrl_ ? &crl_ : nullptr);
    result = mbedtls_ssl_conf_own_cert(&config_, &ownChain_, &key_);
    if (result != 0) {
        logMessage(LOG_ERR, "Error -0x%04x setting SSL config own cert, %s", std::abs(result),
                   tlsErrorText(result).c_str());
        return false;
    }
    return true;
}
