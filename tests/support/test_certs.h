// Certificates made at test time with the openssl command, in a folder of
// their own that goes with the test program: a CA, a server certificate
// and key in one file (as SSLCert wants it), client certificates signed by
// the CA (one of them revoked by the CRL), and one from a stranger.
#pragma once

#include <string>

struct TestCertificates {
    std::string folder;
    std::string caFile;         // the CA's certificate
    std::string crlFile;        // revokes revokedClient
    std::string serverFile;     // server certificate and private key
    std::string certOnlyFile;   // the server certificate without its key
    struct Client {
        std::string certificate;
        std::string key;
    };
    Client goodClient;     // signed by the CA
    Client revokedClient;  // signed by the CA, revoked
    Client strangerClient; // signed by nobody the server knows
};

// Made once per test program; throws when openssl fails.
const TestCertificates& testCertificates();
