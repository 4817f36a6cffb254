/*
 * Owns the OpenSSL digest context that every derived operation works on, and throws at
 * construction rather than leave a null context behind.
 */
#include "crypto/DigestX.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include "corelib/Exception.h"

namespace UlmaroOpenSSL {

void DigestX::ContextFree::operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }

DigestX::DigestX() : context_(EVP_MD_CTX_new()) {
    if (!context_) {
        ERR_clear_error();
        throw UlmaroCorelib::Exception("Failed to allocate and initialize digest context");
    }
}

DigestX::~DigestX() = default;

}  // namespace UlmaroOpenSSL
