#pragma once

#include <openssl/types.h>

namespace UlmaroOpenSSL {

// Refers to an OpenSSL key that someone else owns and frees; destroying a
// PKey leaves the key alone. Copies refer to the same key. The key itself is
// only read, so several threads may use it at once.
class PKey {
public:
    explicit PKey(EVP_PKEY* key = nullptr) : key_(key) {}
    PKey(const PKey&) = default;
    PKey& operator=(const PKey&) = default;
    virtual ~PKey() = default;

    EVP_PKEY* get() const { return key_; }

private:
    EVP_PKEY* key_;
};

}  // namespace UlmaroOpenSSL
