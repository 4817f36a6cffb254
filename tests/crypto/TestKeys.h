#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <openssl/types.h>

namespace UlmaroTest {

// Keys made with libcrypto when first asked for, once per test program, and
// kept until it ends. Nothing here is key material from anywhere else.
// Safe from several threads.
EVP_PKEY* signingKey();  // RSA 2048
EVP_PKEY* otherKey();    // RSA 2048, a second pair
EVP_PKEY* ecKey();       // EC P-256
// A new RSA key of that many bits, owned by the caller (EVP_PKEY_free).
EVP_PKEY* makeRsaKey(unsigned bits);

// The public half in PEM ("-----BEGIN PUBLIC KEY-----").
std::string publicPem(EVP_PKEY* key);
// The private key in PEM ("-----BEGIN PRIVATE KEY-----").
std::string privatePem(EVP_PKEY* key);

// The signature (SHA-256, PKCS#1 v1.5) of content followed by name.
std::vector<unsigned char> sign(EVP_PKEY* key, const std::string& content, const std::string& name);

}  // namespace UlmaroTest
