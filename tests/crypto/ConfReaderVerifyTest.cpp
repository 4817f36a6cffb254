#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "TestKeys.h"
#include "common/SmartPointer.h"
#include "crypto/PemFilePublicKeySource.h"
#include "crypto/SignedFileRegistry.h"
#include "crypto/Vault.h"
#include "logger/ConfReader.h"
#include "support/ConfText.h"
#include "support/LogCapture.h"
#include "support/ScopedEnvironment.h"
#include "support/TempDir.h"

using namespace Ulmaro;
using UlmaroTest::confEntry;

namespace {

// A configuration that names a verified, an unknown, a changed and a missing
// registered file.
class ConfReaderVerifyTest : public ::testing::Test {
protected:
    ConfReaderVerifyTest() {
        const std::string content = "tool\n";
        good_ = dir_.write("files/good.bin", content);
        changed_ = dir_.write("files/changed.bin", content + "changed");
        missing_ = dir_.file("files/missing.bin");
        unknown_ = dir_.write("files/unknown.bin", content);

        auto registry = std::make_unique<SignedFileRegistry>();
        registry->setBaseDirectory(dir_.path() + "/files");
        registry->setKeySource(std::make_unique<PemFilePublicKeySource>(
            dir_.write("public.pem", UlmaroTest::publicPem(UlmaroTest::signingKey()))));
        for (const char* name : {"good.bin", "changed.bin", "missing.bin"}) {
            registry->add(name, UlmaroTest::sign(UlmaroTest::signingKey(), content, name));
        }
        auto vault = std::make_shared<Vault>();
        vault->attach(registry.release(), true);
        vault_ = vault;

        EXPECT_TRUE(reader_->buildTree(dir_.write(
            "server.conf", confEntry("good", "FileName", good_) + confEntry("unknown", "FileName", unknown_) +
                               confEntry("changed", "FileName", changed_) +
                               confEntry("missing", "FileName", missing_) +
                               confEntry("variable", "FileName", "%ULMARO_VERIFY_TEST_DIR%/good.bin") +
                               confEntry("linked", "FileName", dir_.path() + "/files/link/../good.bin"))));
    }

    UlmaroTest::TempDir dir_;
    UlmaroTest::LogCapture capture_;
    SmartPointer<ConfReader> reader_{new ConfReader(capture_.centre())};
    std::shared_ptr<const FileVerifier> vault_;
    std::string good_, changed_, missing_, unknown_;
};

TEST_F(ConfReaderVerifyTest, AnswersWithCodesAndLogsWhyAFileIsNotVerified) {
    reader_->setFileVerifier(vault_);
    std::string out = "<untouched>";
    EXPECT_EQ(reader_->getFileName("unknown", out, true), ConfReader::CONF_NOT_FOUND);
    EXPECT_TRUE(capture_.hasDebug("ConfReader: File \"" + unknown_ + "\" is not registered."));
    EXPECT_EQ(reader_->getFileName("changed", out, true), ConfReader::CONF_NOT_VERIFIED);
    EXPECT_TRUE(capture_.hasDebug("ConfReader: File \"" + changed_ + "\" failed its signature check."));
    EXPECT_EQ(reader_->getFileName("missing", out, true), ConfReader::CONF_NOT_VERIFIED);
    EXPECT_TRUE(capture_.hasDebug("ConfReader: File \"" + missing_ + "\" could not be verified: " +
                                  "Failed to allocate memory of size 0 for file " + missing_ + "."));
    EXPECT_EQ(out, "<untouched>");

    EXPECT_EQ(reader_->getFileName("good", out, true), ConfReader::CONF_OK);
    EXPECT_EQ(out, good_);
    // Without the flag nothing is checked.
    EXPECT_EQ(reader_->getFileName("changed", out, false), ConfReader::CONF_OK);
    EXPECT_EQ(out, changed_);
}

TEST_F(ConfReaderVerifyTest, TheValueHandedBackIsTheFileThatWasVerified) {
    reader_->setFileVerifier(vault_);
    UlmaroTest::ScopedEnvironment variable("ULMARO_VERIFY_TEST_DIR", dir_.path() + "/files");
    std::string out;
    EXPECT_EQ(reader_->getFileName("variable", out, true), ConfReader::CONF_OK);
    EXPECT_EQ(out, good_);

    // "link/.." names good.bin as text, but opens an unsigned file of the
    // same name beside the link's target.
    dir_.write("other/good.bin", "unsigned\n");
    std::filesystem::create_directories(dir_.path() + "/other/inner");
    std::filesystem::create_directory_symlink(dir_.path() + "/other/inner", dir_.path() + "/files/link");
    out = "<untouched>";
    EXPECT_EQ(reader_->getFileName("linked", out, true), ConfReader::CONF_NOT_VERIFIED);
    EXPECT_EQ(out, "<untouched>");
}

TEST_F(ConfReaderVerifyTest, AReaderWithoutAVerifierKnowsNoFile) {
    std::string out;
    EXPECT_EQ(reader_->getFileName("good", out, true), ConfReader::CONF_NOT_FOUND);
    reader_->setFileVerifier(vault_);
    EXPECT_EQ(reader_->getFileName("good", out, true), ConfReader::CONF_OK);
    reader_->setFileVerifier(nullptr);
    EXPECT_EQ(reader_->getFileName("good", out, true), ConfReader::CONF_NOT_FOUND);
}

}  // namespace
