#pragma once

#include <memory>

#include <openssl/types.h>

namespace UlmaroOpenSSL {

// What every digest operation holds: the digest type (not owned) and the
// digest context (owned, released with the object). Not copyable; one
// operation, one thread.
class DigestX {
public:
    DigestX(const DigestX&) = delete;
    DigestX& operator=(const DigestX&) = delete;

    const EVP_MD* getDigest() const { return digest_; }
    EVP_MD_CTX* getContext() const { return context_.get(); }

protected:
    // Makes the context; throws UlmaroCorelib::Exception when it cannot.
    DigestX();
    ~DigestX();

    const EVP_MD* digest_ = nullptr;

private:
    struct ContextFree {
        void operator()(EVP_MD_CTX* context) const;
    };

    std::unique_ptr<EVP_MD_CTX, ContextFree> context_;
};

}  // namespace UlmaroOpenSSL
