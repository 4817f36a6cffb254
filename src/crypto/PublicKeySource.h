#pragma once

#include "crypto/PubKey.h"

namespace Ulmaro {

// Gives the public key that checks a signed-file registry's signatures. The
// returned key refers to one the source owns: it is valid while the source
// lives. getPublicKey may be called from several threads at once.
class PublicKeySource {
public:
    virtual ~PublicKeySource() = default;

    // Throws UlmaroCorelib::Exception when there is no usable key.
    virtual UlmaroOpenSSL::PubKey getPublicKey() const = 0;

protected:
    PublicKeySource() = default;
    PublicKeySource(const PublicKeySource&) = default;
    PublicKeySource& operator=(const PublicKeySource&) = default;
};

}  // namespace Ulmaro
