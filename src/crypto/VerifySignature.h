#pragma once

#include <string>

namespace UlmaroOpenSSL {
class Binary;
class PubKey;
}  // namespace UlmaroOpenSSL

namespace Ulmaro {

// True when the signature (SHA-256, PKCS#1 v1.5) matches the content
// immediately followed by the registered name's bytes under the key. Throws
// UlmaroCorelib::Exception when OpenSSL fails; a mismatch is no failure.
// Safe from several threads with the same key.
bool verifySignature(const UlmaroOpenSSL::PubKey& key, const UlmaroOpenSSL::Binary& content,
                     const std::string& name, const UlmaroOpenSSL::Binary& signature);

}  // namespace Ulmaro
