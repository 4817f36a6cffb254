#pragma once

#include <string>

namespace UlmaroTest {

// Certificates made for one test by the library, as PEM files in a
// directory: a CA and what it signed, and a second CA that nobody trusts.
// Keys are EC P-256 files readable by their owner only. Names of the
// server's certificate: "central.test", 127.0.0.1 and 127.0.0.2.
class TestCertificates {
public:
    // Writes every file below the directory; throws std::runtime_error on failure.
    explicit TestCertificates(const std::string& directory);

    // One certificate and its key.
    struct Pair {
        std::string certificate;
        std::string key;
    };

    const std::string& ca() const { return ca_; }
    const std::string& otherCa() const { return otherCa_; }
    // Signed by the CA: a server's, a client's, a server's and a client's
    // that expired yesterday, one for "elsewhere.test" only, a second
    // server's (to replace the first).
    const Pair& server() const { return server_; }
    const Pair& client() const { return client_; }
    const Pair& expired() const { return expired_; }
    const Pair& expiredClient() const { return expiredClient_; }
    const Pair& wrongName() const { return wrongName_; }
    const Pair& renewed() const { return renewed_; }
    // Signed by the other CA: a client's and a server's.
    const Pair& foreignClient() const { return foreignClient_; }
    const Pair& foreignServer() const { return foreignServer_; }
    // The subject's common name of each, as OpenSSL prints it ("CN=...").
    static std::string subjectOf(const std::string& certificateFile);

private:
    std::string ca_;
    std::string otherCa_;
    Pair server_;
    Pair client_;
    Pair expired_;
    Pair expiredClient_;
    Pair wrongName_;
    Pair renewed_;
    Pair foreignClient_;
    Pair foreignServer_;
};

}  // namespace UlmaroTest
