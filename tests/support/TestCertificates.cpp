/*
 * Generates two self-signed EC P-256 certificate authorities and a set of certificates they sign,
 * and writes each as PEM files into a test directory. For each certificate the constructor fills a
 * Request and passes it to writePair, which calls issue with the signing authority and writes a
 * certificate file (mode 0644) and a key file (mode 0600). Keys and certificates sit in unique_ptr
 * aliases, so they are freed when a step ends, also when check throws. subjectOf reads a written
 * certificate back and prints its subject.
 */
#include "support/TestCertificates.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

namespace UlmaroTest {

namespace {

// Seconds in one day, the unit for validity offsets from the current time.
constexpr long kDay = 24 * 60 * 60;

struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertificateFree {
    void operator()(X509* certificate) const { X509_free(certificate); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Certificate = std::unique_ptr<X509, CertificateFree>;

// Every OpenSSL failure becomes a runtime_error naming the step, which aborts the constructor.
void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("making test certificates: ") + what);
}

Key newKey() {
    Key key(EVP_EC_gen("P-256"));
    check(key != nullptr, "key");
    return key;
}

void addExtension(X509* certificate, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    // The signer and the subject are both given so that "hash" and "keyid:always" can compute key
    // identifiers; for a self-signed CA they are the same certificate.
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
    check(extension != nullptr, "extension");
    X509_add_ext(certificate, extension, -1);
    X509_EXTENSION_free(extension);
}

struct Request {
    std::string commonName;
    // "DNS:...,IP:..." or empty; CA certificates have none.
    std::string names;
    bool ca = false;
    bool client = false;
    // By default a certificate is valid from one day ago until 365 days ahead, so it is valid at
    // once.
    long fromSeconds = -kDay;
    long untilSeconds = 365 * kDay;
};

// Signs with the issuer's key; a CA without an issuer signs itself.
Certificate issue(const Request& request, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey) {
    // A counter shared by every call in the process, pre-incremented, so serials run 2, 3, 4… and
    // no two certificates share one.
    static long serial = 1;
    Certificate certificate(X509_new());
    check(certificate != nullptr, "certificate");
    X509* raw = certificate.get();
    // The value 2 means X.509 v3, which is needed for the extensions added below.
    X509_set_version(raw, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(raw), ++serial);
    // Each time is now plus an offset; the expired requests use −2 days and −1 day, so their
    // validity ended yesterday.
    X509_gmtime_adj(X509_getm_notBefore(raw), request.fromSeconds);
    X509_gmtime_adj(X509_getm_notAfter(raw), request.untilSeconds);
    X509_set_pubkey(raw, key);
    X509_NAME* subject = X509_get_subject_name(raw);
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(request.commonName.c_str()), -1, -1, 0);
    // Without an issuer, the certificate names itself as issuer and, below, signs with its own
    // key.
    X509* signer = issuer != nullptr ? issuer : raw;
    X509_set_issuer_name(raw, X509_get_subject_name(signer));
    // The subject key identifier comes first, because "keyid:always" takes the signer's
    // identifier; for a self-signed CA that is the one just added.
    addExtension(raw, signer, NID_subject_key_identifier, "hash");
    addExtension(raw, signer, NID_authority_key_identifier, "keyid:always");
    if (request.ca) {
        addExtension(raw, signer, NID_basic_constraints, "critical,CA:TRUE");
        addExtension(raw, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        addExtension(raw, signer, NID_basic_constraints, "critical,CA:FALSE");
        addExtension(raw, signer, NID_key_usage, "critical,digitalSignature");
        addExtension(raw, signer, NID_ext_key_usage, request.client ? "clientAuth" : "serverAuth");
        if (!request.names.empty()) addExtension(raw, signer, NID_subject_alt_name, request.names);
    }
    // X509_sign returns the signature's length, so only a positive value means success.
    check(X509_sign(raw, issuerKey != nullptr ? issuerKey : key, EVP_sha256()) > 0, "signature");
    return certificate;
}

// What a writer put into a memory buffer; the buffer is freed.
template <class Writer>
std::string written(const Writer& write) {
    BIO* out = BIO_new(BIO_s_mem());
    check(out != nullptr, "buffer");
    write(out);
    char* data = nullptr;
    const long length = BIO_get_mem_data(out, &data);
    // A memory buffer is not NUL-terminated, so the length is passed explicitly; a null pointer or
    // non-positive length yields "".
    std::string text(data != nullptr ? data : "", length > 0 ? static_cast<size_t>(length) : 0);
    BIO_free(out);
    return text;
}

std::string pemOf(X509* certificate) {
    return written([&](BIO* out) { PEM_write_bio_X509(out, certificate); });
}

std::string pemOf(EVP_PKEY* key) {
    return written([&](BIO* out) { PEM_write_bio_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr); });
}

std::string writeFile(const std::string& path, const std::string& text, mode_t mode) {
    // An existing file is overwritten; chmod fails, and so throws, if the file was never created.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    check(::chmod(path.c_str(), mode) == 0, "file");
    return path;
}

// One CA and its key.
struct Authority {
    Key key;
    Certificate certificate;
};

Authority makeAuthority(const std::string& name) {
    // The key is made first because issue needs it to sign the CA certificate.
    Authority authority{newKey(), nullptr};
    Request request;
    request.commonName = name;
    request.ca = true;
    authority.certificate = issue(request, authority.key.get(), nullptr, nullptr);
    return authority;
}

TestCertificates::Pair writePair(const std::string& directory, const std::string& stem, const Request& request,
                                 const Authority& authority) {
    const Key key = newKey();
    const Certificate certificate = issue(request, key.get(), authority.certificate.get(), authority.key.get());
    // The key file is readable by its owner only.
    return {writeFile(directory + "/" + stem + ".pem", pemOf(certificate.get()), 0644),
            writeFile(directory + "/" + stem + "-key.pem", pemOf(key.get()), 0600)};
}

}  // namespace

TestCertificates::TestCertificates(const std::string& directory) {
    // The authorities' keys live only inside the constructor, so no further certificate can be
    // signed by them later.
    const Authority authority = makeAuthority("Test CA");
    const Authority other = makeAuthority("Other CA");
    ca_ = writeFile(directory + "/ca.pem", pemOf(authority.certificate.get()), 0644);
    otherCa_ = writeFile(directory + "/other-ca.pem", pemOf(other.certificate.get()), 0644);
    const std::string serverNames = "DNS:central.test,IP:127.0.0.1,IP:127.0.0.2";
    // Braced initialization sets commonName and names; the other fields keep their defaults.
    server_ = writePair(directory, "server", {"central.test", serverNames}, authority);
    renewed_ = writePair(directory, "renewed", {"renewed.central.test", serverNames}, authority);
    wrongName_ = writePair(directory, "wrong-name", {"elsewhere.test", "DNS:elsewhere.test"}, authority);
    Request expired{"central.test", serverNames};
    expired.fromSeconds = -2 * kDay;
    expired.untilSeconds = -kDay;
    expired_ = writePair(directory, "expired", expired, authority);
    Request client{"edge.test", "DNS:edge.test"};
    client.client = true;
    client_ = writePair(directory, "client", client, authority);
    // A copy keeps the client's names and usage; only the validity window moves into the past.
    Request expiredClient = client;
    expiredClient.fromSeconds = -2 * kDay;
    expiredClient.untilSeconds = -kDay;
    expiredClient_ = writePair(directory, "expired-client", expiredClient, authority);
    // The same requests as before, signed by the other CA.
    foreignClient_ = writePair(directory, "foreign-client", client, other);
    foreignServer_ = writePair(directory, "foreign-server", {"central.test", serverNames}, other);
}

std::string TestCertificates::subjectOf(const std::string& certificateFile) {
    BIO* in = BIO_new_file(certificateFile.c_str(), "r");
    // An unreadable file or one without a PEM certificate gives an empty string.
    if (in == nullptr) return std::string();
    X509* certificate = PEM_read_bio_X509(in, nullptr, nullptr, nullptr);
    BIO_free(in);
    if (certificate == nullptr) return std::string();
    const std::string text =
        written([&](BIO* out) { X509_NAME_print_ex(out, X509_get_subject_name(certificate), 0, XN_FLAG_RFC2253); });
    X509_free(certificate);
    return text;
}

}  // namespace UlmaroTest
