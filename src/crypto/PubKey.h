#pragma once

#include "crypto/PKey.h"

namespace UlmaroOpenSSL {

// A PKey that holds a public key. Same rules as PKey.
class PubKey : public PKey {
public:
    using PKey::PKey;
};

}  // namespace UlmaroOpenSSL
