#include "crypto/SignedFileRegistry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <openssl/err.h>
#include <openssl/evp.h>

#include "TestKeys.h"
#include "corelib/Exception.h"
#include "crypto/PemFilePublicKeySource.h"
#include "crypto/Vault.h"
#include "support/FaultyFileSystem.h"
#include "support/ScopedEnvironment.h"
#include "support/TempDir.h"

using namespace Ulmaro;
using UlmaroTest::TempDir;

namespace {

using Signature = std::vector<unsigned char>;

const std::string kContent = std::string("#!/bin/sh\necho tool\n\0\x01\xFF", 23);
const std::string kName = "tool.bin";

// A registry over <temp>/files, checked through a Vault as the reader asks.
class RegistryTest : public ::testing::Test {
protected:
    RegistryTest()
        : base_(dir_.path() + "/files"),
          keyPath_(dir_.write("keys/public.pem", UlmaroTest::publicPem(UlmaroTest::signingKey()))) {
        std::filesystem::create_directories(base_);
        reset();
    }

    // A fresh registry over the base directory with the signing key's source.
    void reset(const std::string& keyPath) {
        auto registry = std::make_unique<SignedFileRegistry>();
        registry->setBaseDirectory(base_);
        registry->setKeySource(std::make_unique<PemFilePublicKeySource>(keyPath));
        registry_ = registry.get();
        vault_.attach(registry.release(), true);
    }
    void reset() { reset(keyPath_); }

    // Writes the file below the base directory and registers it with a
    // signature of the content under its name.
    std::string registerFile(const std::string& name, const std::string& content) {
        registry_->add(name, UlmaroTest::sign(UlmaroTest::signingKey(), content, name));
        return dir_.write("files/" + name, content);
    }

    // The Vault's answer; failure gets the reason of a 0. Every answer leaves
    // OpenSSL's error queue empty.
    int32_t check(const std::string& path, std::string& failure) const {
        std::string opened;
        const int32_t result = vault_.check(path, opened, failure);
        EXPECT_EQ(ERR_peek_error(), 0u) << path;
        return result;
    }
    int32_t check(const std::string& path) const {
        std::string failure;
        return check(path, failure);
    }

    TempDir dir_;
    const std::string base_;
    const std::string keyPath_;
    Vault vault_;
    SignedFileRegistry* registry_ = nullptr;
};

struct SignatureCase {
    const char* what;
    std::string onDisk;
    EVP_PKEY* (*key)();
    std::string signedName;
    std::function<void(Signature&)> alter;
    int32_t expected;
};

TEST_F(RegistryTest, AnswersWhetherTheFileCarriesItsSignature) {
    std::string changed = kContent;
    changed[3] ^= 0x01;
    const auto keep = [](Signature&) {};
    const SignatureCase cases[] = {
        {"verified", kContent, UlmaroTest::signingKey, kName, keep, 1},
        {"one byte changed", changed, UlmaroTest::signingKey, kName, keep, 0},
        {"a byte appended", kContent + "x", UlmaroTest::signingKey, kName, keep, 0},
        {"signature cut to 255 bytes", kContent, UlmaroTest::signingKey, kName, [](Signature& s) { s.resize(255); }, 0},
        {"empty signature", kContent, UlmaroTest::signingKey, kName, [](Signature& s) { s.clear(); }, 0},
        {"signature of 257 bytes", kContent, UlmaroTest::signingKey, kName, [](Signature& s) { s.push_back(0); }, 0},
        {"garbage signature", kContent, UlmaroTest::signingKey, kName, [](Signature& s) { s.assign(256, 0xA5); }, 0},
        {"the wrong key", kContent, UlmaroTest::otherKey, kName, keep, 0},
        {"signed under another name", kContent, UlmaroTest::signingKey, "other.bin", keep, 0},
    };
    for (const SignatureCase& c : cases) {
        SCOPED_TRACE(c.what);
        reset();
        Signature signature = UlmaroTest::sign(c.key(), kContent, c.signedName);
        c.alter(signature);
        registry_->add(kName, signature);
        const std::string path = dir_.write("files/" + kName, c.onDisk);
        std::string failure = "<untouched>";
        EXPECT_EQ(check(path, failure), c.expected);
        // A mismatch is an answer, not a failure.
        EXPECT_EQ(failure, "");
    }
}

TEST_F(RegistryTest, UnknownFilesAreNotRegisteredAndNeverTouched) {
    const std::string tool = registerFile(kName, kContent);
    const std::string paths[] = {tool, base_ + "/missing.bin", "", "relative/tool.bin"};

    Vault bare;
    auto empty = std::make_unique<SignedFileRegistry>();
    Vault emptyVault;
    emptyVault.attach(empty.get(), false);
    for (const std::string& path : paths) {
        std::string opened;
        std::string failure;
        EXPECT_EQ(bare.check(path, opened, failure), -1) << path;
        EXPECT_EQ(emptyVault.check(path, opened, failure), -1) << path;
    }

    // A registry without a key answers for what it does not know, without
    // looking at the file system.
    registry_->setKeySource(nullptr);
    UlmaroTest::FaultyFileSystem files;
    EXPECT_EQ(check(base_ + "/missing.bin"), -1);
    EXPECT_EQ(check(dir_.path() + "/tool.bin"), -1);
    EXPECT_EQ(files.count(UlmaroTest::FileCall::PathStatus), 0);
    std::string failure;
    EXPECT_EQ(check(tool, failure), 0);
    EXPECT_EQ(failure, "No public key source");
}

TEST_F(RegistryTest, PathsMatchTheRegisteredFileTheyNameAndTheBytesReadAreWhatTheCallerOpens) {
    const std::string tool = registerFile(kName, kContent);
    // A link that takes "link/.." elsewhere than its plain form, where a
    // file of the same name holds other bytes.
    dir_.write("elsewhere/tool.bin", "other bytes");
    std::filesystem::create_directories(dir_.path() + "/elsewhere/inner");
    std::filesystem::create_directory_symlink(dir_.path() + "/elsewhere/inner", base_ + "/link");
    std::string backslashed = tool;
    for (char& c : backslashed) c = c == '/' ? '\\' : c;
    UlmaroTest::ScopedEnvironment variable("ULMARO_VAULT_TEST_DIR", base_);

    struct Case {
        std::string path;
        int32_t expected;
        // What the caller opens, on 1.
        std::string opened;
    };
    const Case cases[] = {
        {tool, 1, tool},
        {base_ + "/./" + kName, 1, base_ + "/./" + kName},
        {base_ + "//" + kName, 1, tool},
        {backslashed, 1, tool},
        {"%ULMARO_VAULT_TEST_DIR%/" + kName, 1, tool},
        {"$ULMARO_VAULT_TEST_DIR\\" + kName, 1, tool},
        // Named alike, but the kernel reaches another file, or none.
        {base_ + "/link/../" + kName, 0, ""},
        {base_ + "/missing/../" + kName, 0, ""},
    };
    for (const Case& c : cases) {
        std::string failure;
        std::string opened;
        EXPECT_EQ(vault_.check(c.path, opened, failure), c.expected) << c.path << ": " << failure;
        if (c.expected == 1) {
            EXPECT_EQ(opened, c.opened) << c.path;
        }
    }
    // Letter case counts.
    EXPECT_EQ(check(base_ + "/TOOL.bin"), -1);
}

TEST_F(RegistryTest, OnlyTheFirstOfNamesThatNormaliseAlikeIsTried) {
    struct Case {
        const char* what;
        bool firstGood;
        bool secondGood;
        int32_t expected;
    };
    const Case cases[] = {
        {"first verifies, second does not", true, false, 1},
        {"first fails, second would verify", false, true, 0},
    };
    // "./tool.bin" sorts before "tool.bin"; each is signed under its own name.
    const std::string first = "./" + kName;
    const std::string path = dir_.write("files/" + kName, kContent);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        reset();
        registry_->add(first, UlmaroTest::sign(UlmaroTest::signingKey(), c.firstGood ? kContent : "x", first));
        registry_->add(kName, UlmaroTest::sign(UlmaroTest::signingKey(), c.secondGood ? kContent : "x", kName));
        EXPECT_EQ(check(path), c.expected);
    }
}

TEST_F(RegistryTest, AFileThatCannotBeReadWholeFailsWithThePathAsPassed) {
    struct Case {
        const char* what;
        std::function<void(const std::string& target)> make;
        std::string size;
    };
    const Case cases[] = {
        {"missing", [](const std::string&) {}, "0"},
        {"empty", [](const std::string& target) { std::filesystem::resize_file(target, 0); }, "0"},
        {"a directory",
         [](const std::string& target) {
             std::filesystem::remove(target);
             std::filesystem::create_directory(target);
         },
         "0"},
        // Too long for the length cell: refused, not checked over part of it.
        {"2 GiB", [](const std::string& target) { std::filesystem::resize_file(target, 1ull << 31); }, "2147483648"},
        {"4 GiB and 7 bytes",
         [](const std::string& target) { std::filesystem::resize_file(target, (1ull << 32) + 7); },
         "4294967303"},
    };
    const std::string passed = base_ + "/./" + kName;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        reset();
        const std::string target = registerFile(kName, kContent);
        if (std::string(c.what) == "missing") std::filesystem::remove(target);
        c.make(target);
        std::string failure;
        EXPECT_EQ(check(passed, failure), 0);
        EXPECT_EQ(failure, "Failed to allocate memory of size " + c.size + " for file " + passed);
        std::filesystem::remove_all(target);
    }
}

TEST_F(RegistryTest, WithoutAUsableKeyEveryRegisteredFileFailsClosed) {
    struct Case {
        const char* what;
        // Writes the key file and gives its path.
        std::function<std::string()> keyFile;
        std::string reason;
    };
    EVP_PKEY* small = UlmaroTest::loadRsaKey(1024);
    EVP_PKEY* large = UlmaroTest::loadRsaKey(4096);
    const Case cases[] = {
        {"no key file set", [] { return std::string(); }, "no key file is set"},
        {"a missing file", [this] { return dir_.path() + "/keys/missing.pem"; }, "the file cannot be opened: No such file or directory (ENOENT)"},
        {"a private key only",
         [this] { return dir_.write("keys/private.pem", UlmaroTest::privatePem(UlmaroTest::signingKey())); },
         "the file holds no public key"},
        {"an EC key", [this] { return dir_.write("keys/ec.pem", UlmaroTest::publicPem(UlmaroTest::ecKey())); },
         "the key is not an RSA key"},
        {"RSA 1024", [&] { return dir_.write("keys/1024.pem", UlmaroTest::publicPem(small)); },
         "the key makes signatures of 128 bytes, not 256"},
        {"RSA 4096", [&] { return dir_.write("keys/4096.pem", UlmaroTest::publicPem(large)); },
         "the key makes signatures of 512 bytes, not 256"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string keyPath = c.keyFile();
        reset(keyPath);
        const std::string path = registerFile(kName, kContent);
        std::string failure;
        EXPECT_EQ(check(path, failure), 0);
        EXPECT_EQ(failure, "No usable public key: " + keyPath + ": " + c.reason);
    }
    EVP_PKEY_free(small);
    EVP_PKEY_free(large);
}

TEST_F(RegistryTest, VerifyThrowsWhatTheVaultCheckReports) {
    const std::string path = registerFile(kName, kContent);
    std::filesystem::remove(path);
    try {
        vault_.verify(path);
        ADD_FAILURE() << "no exception";
    } catch (const UlmaroCorelib::Exception& e) {
        EXPECT_EQ(e.getMessage(), "Failed to allocate memory of size 0 for file " + path);
    }
}

TEST_F(RegistryTest, ManyThreadsCheckAtOnce) {
    const std::string good = registerFile(kName, kContent);
    registry_->add("bad.bin", UlmaroTest::sign(UlmaroTest::signingKey(), "other", "bad.bin"));
    const std::string bad = dir_.write("files/bad.bin", kContent);
    const std::string unknown = base_ + "/unknown.bin";

    constexpr int kThreads = 8;
    constexpr int kRounds = 10;
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int round = 0; round < kRounds; ++round) {
                std::string opened;
                std::string failure;
                if (vault_.check(good, opened, failure) != 1) ++wrong;
                if (vault_.check(bad, opened, failure) != 0 || !failure.empty()) ++wrong;
                if (vault_.check(unknown, opened, failure) != -1) ++wrong;
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST(VaultTest, AttachingReplacesAndDeletesOnlyWhatItOwns) {
    TempDir dir;
    SignedFileRegistry kept;
    Vault vault;
    vault.attach(new SignedFileRegistry(), true);
    // The owned registry goes here; the leak checker would see it otherwise.
    vault.attach(&kept, false);
    vault.attach(&kept, false);
    EXPECT_EQ(vault.verify(dir.path()), -1);
    auto owned = new SignedFileRegistry();
    vault.attach(owned, true);
    vault.attach(owned, true);
    EXPECT_EQ(vault.verify(dir.path()), -1);
}

}  // namespace
