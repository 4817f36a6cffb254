/*
 * Wraps one OpenSSL digest-verify operation. setDigest picks the hash, init binds the public key
 * to the context, the update calls feed bytes in order, and verifyFinal compares the signature
 * against everything fed. Each OpenSSL failure clears the thread's error queue before throwing, so
 * no stale entry reaches a later OpenSSL call.
 */
#include "crypto/DigestVerify.h"

#include <cstring>

#include <openssl/err.h>
#include <openssl/evp.h>

#include "corelib/Exception.h"
#include "crypto/Binary.h"
#include "crypto/PKey.h"

namespace UlmaroOpenSSL {

namespace {

// A missing length cell, or a length of zero or below, counts as no bytes (a cell holding -5 gives
// 0), so the unsigned size can never wrap to a huge value.
size_t lengthOf(const Binary& binary) {
    const int32_t* length = binary.getLength();
    return length != nullptr && *length > 0 ? static_cast<size_t>(*length) : 0;
}

}  // namespace

DigestVerify::DigestVerify() = default;

DigestVerify::~DigestVerify() = default;

DigestVerify& DigestVerify::setDigest(const EVP_MD* digest) {
    digest_ = digest;
    return *this;
}

DigestVerify& DigestVerify::init(const PKey& key) {
    if (EVP_DigestVerifyInit(getContext(), nullptr, digest_, nullptr, key.get()) <= 0) {
        ERR_clear_error();
        throw UlmaroCorelib::Exception("Failed to hash public key to the context.");
    }
    return *this;
}

DigestVerify& DigestVerify::updateBinary(const Binary& content) {
    update(content.getData(), lengthOf(content));
    return *this;
}

DigestVerify& DigestVerify::updateString(const std::string& text) {
    update(text.c_str(), std::strlen(text.c_str()));
    return *this;
}

void DigestVerify::update(const void* data, size_t length) {
    if (EVP_DigestVerifyUpdate(getContext(), data, length) <= 0) {
        ERR_clear_error();
        throw UlmaroCorelib::Exception("Failed to digest.");
    }
}

bool DigestVerify::verifyFinal(const Binary& signature) {
    // The signature's real length: a short one is rejected, never read past.
    const int result = EVP_DigestVerifyFinal(getContext(), signature.getData(), lengthOf(signature));
    if (result != 1) ERR_clear_error();
    return result == 1;
}

}  // namespace UlmaroOpenSSL
