#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <openssl/err.h>
#include <openssl/evp.h>

#include "TestKeys.h"
#include "corelib/Exception.h"
#include "crypto/Binary.h"
#include "crypto/DigestVerify.h"
#include "crypto/PemFilePublicKeySource.h"
#include "crypto/PubKey.h"
#include "crypto/VerifySignature.h"
#include "support/FaultyFileSystem.h"
#include "support/TempDir.h"

using UlmaroOpenSSL::Binary;
using UlmaroOpenSSL::DigestVerify;
using UlmaroOpenSSL::PubKey;
using UlmaroTest::TempDir;

namespace {

std::string bytesOf(const Binary& binary) {
    if (binary.getData() == nullptr) return "";
    return std::string(reinterpret_cast<const char*>(binary.getData()), static_cast<size_t>(*binary.getLength()));
}

std::vector<unsigned char> toBytes(const std::string& text) { return std::vector<unsigned char>(text.begin(), text.end()); }

TEST(BinaryTest, CopiesRefersOrStaysEmptyByItsFlags) {
    std::vector<unsigned char> source = toBytes("abc\0def");
    int32_t length = static_cast<int32_t>(source.size());

    const Binary copy(source.data(), &length, Binary::kCopy);
    EXPECT_EQ(copy.getFlags(), Binary::kCopy | Binary::kOwns);
    EXPECT_NE(copy.getData(), source.data());
    EXPECT_NE(copy.getLength(), &length);
    EXPECT_EQ(bytesOf(copy), std::string(source.begin(), source.end()));

    const Binary view(source.data(), &length, Binary::kRefer);
    EXPECT_EQ(view.getFlags(), Binary::kRefer);
    EXPECT_EQ(view.getData(), source.data());
    EXPECT_EQ(view.getLength(), &length);

    // An owning flag from the caller does not make a view free what it does not own.
    const Binary borrowed(source.data(), &length, Binary::kRefer | Binary::kOwns);
    EXPECT_EQ(borrowed.getFlags(), Binary::kRefer);

    const Binary empty(source.data(), &length, 0);
    EXPECT_EQ(empty.getData(), nullptr);
    EXPECT_EQ(empty.getLength(), nullptr);
}

TEST(BinaryTest, ReadsAWholeFileByteForByte) {
    TempDir dir;
    std::string content(70000, '\0');
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
    const std::string path = dir.write("sub/data.bin", content);

    const Binary binary(path);
    EXPECT_EQ(binary.getFlags(), Binary::kOwns);
    EXPECT_EQ(bytesOf(binary), content);

    // "\" is read as "/".
    std::string windows = path;
    for (char& c : windows) c = c == '/' ? '\\' : c;
    EXPECT_EQ(bytesOf(Binary(windows)), content);
}

// Measures every file one byte shorter than it is, as when a file grows
// between its measuring and its reading.
class ShortSizes : public UlmaroTest::FaultyFileSystem {
public:
    int pathStatus(const std::string& path, bool followLinks, Ulmaro::Platform::FileStatus& status) override {
        const int error = FaultyFileSystem::pathStatus(path, followLinks, status);
        if (error == 0 && status.size > 0) --status.size;
        return error;
    }
};

TEST(BinaryTest, AFileLongerThanMeasuredIsRefusedNotReadInPart) {
    TempDir dir;
    const std::string path = dir.write("data.bin", "abcdef");
    ShortSizes sizes;
    try {
        const Binary binary(path, "shown");
        ADD_FAILURE() << "no exception";
    } catch (const UlmaroCorelib::Exception& e) {
        EXPECT_EQ(e.getMessage(), "Failed to read file Bio: shown");
    }
}

TEST(DigestVerifyTest, VerifiesTheContentFollowedByTheNameUpToItsFirstNul) {
    const std::string content = "payload\n";
    const std::vector<unsigned char> signature = UlmaroTest::sign(UlmaroTest::signingKey(), content, "name");
    const int32_t contentLength = static_cast<int32_t>(content.size());
    const int32_t signatureLength = static_cast<int32_t>(signature.size());
    const Binary contentBinary(reinterpret_cast<const unsigned char*>(content.data()), &contentLength, Binary::kRefer);
    const Binary signatureBinary(signature.data(), &signatureLength, Binary::kRefer);
    const PubKey key(UlmaroTest::signingKey());

    EXPECT_TRUE(Ulmaro::verifySignature(key, contentBinary, "name", signatureBinary));
    EXPECT_TRUE(Ulmaro::verifySignature(key, contentBinary, std::string("name\0tail", 9), signatureBinary));
    EXPECT_FALSE(Ulmaro::verifySignature(key, contentBinary, "name2", signatureBinary));
    EXPECT_FALSE(Ulmaro::verifySignature(PubKey(UlmaroTest::otherKey()), contentBinary, "name", signatureBinary));
    EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST(DigestVerifyTest, AFailedInitThrowsAndLeavesNoErrorQueued) {
    DigestVerify verifier;
    verifier.setDigest(EVP_sha256());
    try {
        verifier.init(PubKey(nullptr));
        ADD_FAILURE() << "no exception";
    } catch (const UlmaroCorelib::Exception& e) {
        EXPECT_EQ(e.getMessage(), "Failed to hash public key to the context.");
    }
    EXPECT_EQ(ERR_peek_error(), 0u);
}

// The final check answers 1 for a match, 0 for a mismatch and below 0 for an
// error (an EC signature that is no DER at all): only 1 is a match, and no
// answer leaves an error queued.
TEST(DigestVerifyTest, OnlyAMatchVerifiesNeitherAMismatchNorAnError) {
    const std::string content = "payload\n";
    const std::vector<unsigned char> garbage(256, 0x5A);
    struct Case {
        const char* what;
        EVP_PKEY* key;
        std::vector<unsigned char> signature;
        bool verified;
    };
    const Case cases[] = {
        {"RSA, its signature", UlmaroTest::signingKey(), UlmaroTest::sign(UlmaroTest::signingKey(), content, ""), true},
        {"RSA, a mismatch", UlmaroTest::signingKey(), garbage, false},
        {"EC, its signature", UlmaroTest::ecKey(), UlmaroTest::sign(UlmaroTest::ecKey(), content, ""), true},
        {"EC, an error", UlmaroTest::ecKey(), garbage, false},
    };
    const int32_t contentLength = static_cast<int32_t>(content.size());
    const Binary contentBinary(reinterpret_cast<const unsigned char*>(content.data()), &contentLength, Binary::kRefer);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const int32_t signatureLength = static_cast<int32_t>(c.signature.size());
        const Binary signatureBinary(c.signature.data(), &signatureLength, Binary::kRefer);
        DigestVerify verifier;
        verifier.setDigest(EVP_sha256()).init(PubKey(c.key)).updateBinary(contentBinary);
        EXPECT_EQ(verifier.verifyFinal(signatureBinary), c.verified);
        EXPECT_EQ(ERR_peek_error(), 0u);
    }
}

TEST(PemFilePublicKeySourceTest, ReadsAnRsaKeyWithSignaturesOf256Bytes) {
    TempDir dir;
    const std::string path = dir.write("public.pem", UlmaroTest::publicPem(UlmaroTest::signingKey()));
    const Ulmaro::PemFilePublicKeySource source(path);
    EXPECT_EQ(EVP_PKEY_eq(source.getPublicKey().get(), UlmaroTest::signingKey()), 1);
    // Handed out keys refer to the one the source holds.
    EXPECT_EQ(source.getPublicKey().get(), source.getPublicKey().get());
}

}  // namespace
