/*
 * Loads the public key once at construction and keeps either the key or a text saying why there is
 * none. load checks each step in turn and returns the first failure as that text. getPublicKey
 * later turns a missing key into an exception that carries the text.
 */
#include "crypto/PemFilePublicKeySource.h"

#include <cerrno>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "common/FileUtils.h"
#include "corelib/Exception.h"
#include "platform/ErrorText.h"

namespace Ulmaro {

namespace {

struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};

// The errno behind a failed file open, from OpenSSL's error queue.
int systemError() {
    // OpenSSL records a failed system call as a system error whose reason is the errno value;
    // otherwise the thread's errno, zeroed just before the open, is used.
    const unsigned long error = ERR_peek_last_error();
    return ERR_SYSTEM_ERROR(error) ? ERR_GET_REASON(error) : errno;
}

}  // namespace

void PemFilePublicKeySource::KeyFree::operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }

PemFilePublicKeySource::PemFilePublicKeySource(const std::string& path) : path_(path) {
    reason_ = load();
    // A key may already be read when a later check fails, for example a non-RSA key, so it is
    // dropped to keep the key and the reason consistent.
    if (!reason_.empty()) key_.reset();
    ERR_clear_error();
}

PemFilePublicKeySource::~PemFilePublicKeySource() = default;

std::string PemFilePublicKeySource::load() {
    if (path_.empty()) return "no key file is set";
    // OpenSSL opens the file itself, so it gets the native form here.
    std::string native = path_;
    FileUtils::normalisePath(native);
    errno = 0;
    std::unique_ptr<BIO, BioFree> bio(BIO_new_file(native.c_str(), "rbe"));
    if (!bio) return "the file cannot be opened: " + Platform::errorDescription(systemError());
    key_.reset(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
    if (!key_) return "the file holds no public key";
    if (EVP_PKEY_get_base_id(key_.get()) != EVP_PKEY_RSA) return "the key is not an RSA key";
    const int size = EVP_PKEY_get_size(key_.get());
    if (size != kSignatureSize) {
        return "the key makes signatures of " + std::to_string(size) + " bytes, not " +
               std::to_string(kSignatureSize);
    }
    return "";
}

UlmaroOpenSSL::PubKey PemFilePublicKeySource::getPublicKey() const {
    if (!key_) throw UlmaroCorelib::Exception("No usable public key: " + path_ + ": " + reason_);
    return UlmaroOpenSSL::PubKey(key_.get());
}

}  // namespace Ulmaro
