#pragma once

#include <string>

#include <openssl/types.h>

#include "crypto/DigestX.h"

namespace UlmaroOpenSSL {

class Binary;
class PKey;

// One digest-verify operation, written as a chain:
//   DigestVerify().setDigest(EVP_sha256()).init(key).updateBinary(content).verifyFinal(signature)
// Failures throw UlmaroCorelib::Exception; a signature that does not match
// is no failure. Not copyable; one operation, one thread.
class DigestVerify : public DigestX {
public:
    DigestVerify();
    virtual DigestVerify& setDigest(const EVP_MD* digest);
    virtual DigestVerify& updateBinary(const Binary& content);
    // The text's bytes up to its first NUL.
    virtual DigestVerify& updateString(const std::string& text);
    virtual ~DigestVerify();

    DigestVerify& init(const PKey& key);
    // True only when the signature matches everything digested so far.
    bool verifyFinal(const Binary& signature);

private:
    void update(const void* data, size_t length);
};

}  // namespace UlmaroOpenSSL
