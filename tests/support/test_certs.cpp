/*
 * Builds a throwaway certificate set once per test process by running the openssl command. It
 * holds an EC P-256 CA, an RSA server certificate and two client certificates signed by the CA
 * (one of them revoked in a CRL), plus a self-signed client certificate. testCertificates builds
 * it on the first call inside a TempDir that lives until the process exits, and returns the same
 * paths afterwards. Every openssl step runs with that folder as its working directory, so relative
 * names resolve there; a step that fails throws with its standard error.
 */
#include "support/test_certs.h"

#include "support/process.h"
#include "support/temp_dir.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <unistd.h>
#include <stdexcept>
#include <vector>

namespace {

// The openssl command as the PATH finds it.
std::string opensslPath()
{
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    // PATH is split on ':'. The bound start <= size lets a trailing empty entry be tried as well.
    // Example: "/a:/b" tries /a/openssl, then /b/openssl.
    for (std::size_t start = 0; start <= dirs.size();) {
        const std::size_t end = std::min(dirs.find(':', start), dirs.size());
        const std::string candidate = dirs.substr(start, end - start) + "/openssl";
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
        start = end + 1;
    }
    throw std::runtime_error("the openssl command is not installed (scripts/install-deps.sh)");
}

void openssl(const std::string& folder, std::vector<std::string> arguments)
{
    // Being static, the PATH search runs only once per process.
    static const std::string program = opensslPath();
    arguments.insert(arguments.begin(), program);
    ProcessOptions options;
    options.arguments = arguments;
    options.workingDirectory = folder;
    const auto finished = runToEnd(options, 60);
    if (!finished->exited() || finished->exitCode() != 0)
        throw std::runtime_error("openssl " + arguments[1] + " failed: " + finished->err());
}

// A key (EC P-256 for clients; the server's RSA) and a certificate for it
// signed by the test CA.
void makeSigned(const std::string& folder, const std::string& name, const std::string& keyType, int serial)
{
    // req creates an unencrypted key (-nodes) and a CSR, and x509 -req signs the CSR with the CA.
    // Each certificate gets its own serial so the CRL can name the revoked one.
    openssl(folder, {"req", "-newkey", keyType, "-nodes", "-keyout", name + ".key", "-out", name + ".csr", "-subj",
                     "/CN=" + name});
    openssl(folder, {"x509", "-req", "-in", name + ".csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-set_serial",
                     std::to_string(serial), "-days", "30", "-out", name + ".pem"});
}

TestCertificates make(const TempDir& dir)
{
    const std::string f = dir.path();
    TestCertificates c;
    c.folder = f;
    openssl(f, {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                "ca.key", "-out", "ca.pem", "-days", "30", "-subj", "/CN=Tallisk Test CA", "-addext",
                "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
    // With "ec:ca.pem", the new key uses the curve parameters of the CA's key, so client keys are
    // P-256 too.
    const std::string ec = "ec:ca.pem";
    makeSigned(f, "server", "rsa:2048", 1);
    makeSigned(f, "good-client", ec, 2);
    makeSigned(f, "revoked-client", ec, 3);
    // This certificate is self-signed, so the test CA never signed it.
    openssl(f, {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                "stranger-client.key", "-out", "stranger-client.pem", "-days", "30", "-subj", "/CN=stranger-client"});

    // A CRL needs the ca command's little database.
    writeFile(dir / "ca.cnf", "[ca]\ndefault_ca=test\n[test]\ndatabase=index.txt\ncrlnumber=crlnumber\n"
                              "default_md=sha256\ndefault_crl_days=30\ncertificate=ca.pem\nprivate_key=ca.key\n");
    writeFile(dir / "index.txt", "");
    writeFile(dir / "crlnumber", "01\n");
    // The revocation is first recorded in index.txt; the CRL generated next then lists it, so
    // these two steps must run in this order.
    openssl(f, {"ca", "-config", "ca.cnf", "-revoke", "revoked-client.pem"});
    openssl(f, {"ca", "-config", "ca.cnf", "-gencrl", "-out", "crl.pem"});

    // The server's certificate is followed by its key in a single file.
    writeFile(dir / "server-with-key.pem", readFile(dir / "server.pem") + readFile(dir / "server.key"));
    c.caFile = f + "/ca.pem";
    c.crlFile = f + "/crl.pem";
    c.serverFile = f + "/server-with-key.pem";
    c.certOnlyFile = f + "/server.pem";
    c.goodClient = {f + "/good-client.pem", f + "/good-client.key"};
    c.revokedClient = {f + "/revoked-client.pem", f + "/revoked-client.key"};
    c.strangerClient = {f + "/stranger-client.pem", f + "/stranger-client.key"};
    return c;
}

} // namespace

const TestCertificates& testCertificates()
{
    // Static locals are initialised once, on the first call, in a thread-safe way. They are
    // destroyed in reverse order, so dir outlives certificates and is removed when the process
    // exits.
    static const auto dir = std::make_unique<TempDir>();
    static const TestCertificates certificates = make(*dir);
    return certificates;
}
