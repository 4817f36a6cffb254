/*
 * Each call builds its own digest context and feeds the file content, then the registered name, so
 * a signature binds a file to its name.
 */
#include "crypto/VerifySignature.h"

#include <openssl/evp.h>

#include "crypto/Binary.h"
#include "crypto/DigestVerify.h"
#include "crypto/PubKey.h"

namespace Ulmaro {

bool verifySignature(const UlmaroOpenSSL::PubKey& key, const UlmaroOpenSSL::Binary& content,
                     const std::string& name, const UlmaroOpenSSL::Binary& signature) {
    UlmaroOpenSSL::DigestVerify verifier;
    verifier.setDigest(EVP_sha256()).init(key).updateBinary(content).updateString(name);
    return verifier.verifyFinal(signature);
}

}  // namespace Ulmaro
