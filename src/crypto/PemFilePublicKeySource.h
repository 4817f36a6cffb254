#pragma once

#include <memory>
#include <string>

#include <openssl/types.h>

#include "crypto/PublicKeySource.h"

namespace Ulmaro {

// The public key of a PEM file ("-----BEGIN PUBLIC KEY-----", as
// "openssl pkey -pubout" writes it), read once when the source is made. Only
// an RSA key with 256-byte signatures is usable; anything else, like an empty
// path or a file that cannot be read, leaves the source without a key, and
// every getPublicKey then throws with the reason. Read-only after
// construction, so safe from several threads.
class PemFilePublicKeySource : public PublicKeySource {
public:
    static constexpr int kSignatureSize = 256;

    explicit PemFilePublicKeySource(const std::string& path);
    ~PemFilePublicKeySource() override;
    PemFilePublicKeySource(const PemFilePublicKeySource&) = delete;
    PemFilePublicKeySource& operator=(const PemFilePublicKeySource&) = delete;

    // Throws "No usable public key: " + path + ": " + reason without one.
    UlmaroOpenSSL::PubKey getPublicKey() const override;

    const std::string& getPath() const { return path_; }

private:
    struct KeyFree {
        void operator()(EVP_PKEY* key) const;
    };

    // Empty when the key was read; the key stays absent.
    std::string load();

    const std::string path_;
    std::unique_ptr<EVP_PKEY, KeyFree> key_;
    std::string reason_;
};

}  // namespace Ulmaro
