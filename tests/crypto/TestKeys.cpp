#include "TestKeys.h"

#include <memory>
#include <stdexcept>
#include <string>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

namespace UlmaroTest {

namespace {

struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using OwnedKey = std::unique_ptr<EVP_PKEY, KeyFree>;

// A key file of tests/crypto/keys, private and public halves.
EVP_PKEY* load(const std::string& name) {
    const std::string path = std::string(ULMARO_TEST_KEYS_DIR) + "/" + name;
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_file(path.c_str(), "r"), &BIO_free);
    EVP_PKEY* key = bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr;
    if (key == nullptr) throw std::runtime_error("cannot read the test key " + path);
    return key;
}

}  // namespace

EVP_PKEY* loadRsaKey(unsigned bits) { return load("rsa" + std::to_string(bits) + ".pem"); }

EVP_PKEY* signingKey() {
    static const OwnedKey key(load("rsa2048.pem"));
    return key.get();
}

EVP_PKEY* otherKey() {
    static const OwnedKey key(load("other.pem"));
    return key.get();
}

EVP_PKEY* ecKey() {
    static const OwnedKey key(load("ec.pem"));
    return key.get();
}

namespace {

template <class Write>
std::string pem(Write write) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
    if (!bio || write(bio.get()) != 1) throw std::runtime_error("PEM writing failed");
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(length));
}

}  // namespace

std::string publicPem(EVP_PKEY* key) {
    return pem([key](BIO* bio) { return PEM_write_bio_PUBKEY(bio, key); });
}

std::string privatePem(EVP_PKEY* key) {
    return pem([key](BIO* bio) { return PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr); });
}

std::vector<unsigned char> sign(EVP_PKEY* key, const std::string& content, const std::string& name) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    size_t length = 0;
    if (!context || EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
        EVP_DigestSignUpdate(context.get(), content.data(), content.size()) != 1 ||
        EVP_DigestSignUpdate(context.get(), name.data(), name.size()) != 1 ||
        EVP_DigestSignFinal(context.get(), nullptr, &length) != 1) {
        throw std::runtime_error("signing failed");
    }
    std::vector<unsigned char> signature(length);
    if (EVP_DigestSignFinal(context.get(), signature.data(), &length) != 1) throw std::runtime_error("signing failed");
    signature.resize(length);
    return signature;
}

}  // namespace UlmaroTest
