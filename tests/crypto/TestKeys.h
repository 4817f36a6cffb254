#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <openssl/types.h>

namespace UlmaroTest {

// Fixed test keys, kept as PEM files beside the tests (tests/crypto/keys),
// made once with the openssl tool for these tests only: generating RSA keys
// at run time would cost every test program seconds. Loaded when first asked
// for and kept until the program ends. Safe from several threads.
EVP_PKEY* signingKey();  // RSA 2048
EVP_PKEY* otherKey();    // RSA 2048, a second pair
EVP_PKEY* ecKey();       // EC P-256
// A new handle on the fixed RSA key of that many bits (1024, 2048 or 4096),
// owned by the caller (EVP_PKEY_free).
EVP_PKEY* loadRsaKey(unsigned bits);

// The public half in PEM ("-----BEGIN PUBLIC KEY-----").
std::string publicPem(EVP_PKEY* key);
// The private key in PEM ("-----BEGIN PRIVATE KEY-----").
std::string privatePem(EVP_PKEY* key);

// The signature (SHA-256, PKCS#1 v1.5) of content followed by name.
std::vector<unsigned char> sign(EVP_PKEY* key, const std::string& content, const std::string& name);

}  // namespace UlmaroTest
