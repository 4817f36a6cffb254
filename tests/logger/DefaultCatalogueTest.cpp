/*
 * Checks the message catalogue shipped in the source tree. SetUp loads every module from
 * dist/Configuration under the directory that ctest passes in, and expects five modules with none
 * rejected. For each module's table of named messages, expectModule checks that the loaded count
 * equals the table size. It also checks that every number has a non-empty text free of its own
 * name, in which each placeholder takes the parameter of its kind.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "logger/ConfigurationMessages.h"
#include "logger/CronMessages.h"
#include "logger/LogCommons.h"
#include "logger/LoggerMessages.h"
#include "logger/ParamStream.h"
#include "logger/ProtocolMessages.h"
#include "logger/ServerMessages.h"

using namespace Ulmaro;

namespace {

// The shipped catalogue, read as the server reads it.
class DefaultCatalogueTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* source = std::getenv("ULMARO_TEST_SOURCE_DIR");
        // An ASSERT in SetUp ends the test before the body runs, so a missing variable shows as
        // one clear failure.
        ASSERT_NE(source, nullptr) << "run through ctest, which sets ULMARO_TEST_SOURCE_DIR";
        result_ = catalogue_.load(std::string(source) + "/dist/Configuration", "all");
        ASSERT_TRUE(result_.success) << result_.errorText;
        EXPECT_TRUE(result_.rejectedModules.empty());
        EXPECT_EQ(result_.loadedModules.size(), 5u);
    }

    // Every message the code knows by name is read under its number, with a
    // text of its own (the name is no part of it), and the catalogue holds no
    // message besides them.
    template <typename Named, size_t N>
    void expectModule(const std::string& catalogueName, const Named (&all)[N]) {
        // Converts the catalogue name to the module number that lookup is keyed by.
        const int32_t module = LogCommons::moduleId(catalogueName);
        bool loaded = false;
        for (size_t i = 0; i < result_.loadedModules.size(); ++i) {
            if (result_.loadedModules[i] == catalogueName) {
                loaded = true;
                // Together with the lookups of all N numbers below, an equal count leaves no room
                // for extra messages.
                EXPECT_EQ(static_cast<size_t>(result_.counts[i]), N) << catalogueName;
            }
        }
        EXPECT_TRUE(loaded) << catalogueName;
        for (const Named& named : all) {
            const std::string where = catalogueName + " " + named.name;
            std::string text;
            ASSERT_TRUE(catalogue_.lookup(module, named.number, text)) << where;
            EXPECT_FALSE(text.empty()) << where;
            EXPECT_EQ(text.find(named.name), std::string::npos) << where << ": " << text;
            expectPlaceholdersTakeTheirParameters(text, where);
        }
    }

    // A parameter of each placeholder's kind lands in it: an unknown
    // placeholder would show it between backslashes.
    static void expectPlaceholdersTakeTheirParameters(std::string text, const std::string& where) {
        ParamStream params;
        std::vector<std::string> values;
        for (size_t at = text.find('%'); at != std::string::npos && at + 1 < text.size();
             at = text.find('%', at + 2)) {
            const char kind = text[at + 1];
            if (kind == '%') continue;
            // Values are numbered from 101 in placeholder order: a first %s gets "T101", a
            // following %i gets 102. Every kind except 's' is given an int.
            const int32_t value = static_cast<int32_t>(values.size()) + 101;
            if (kind == 's') {
                values.push_back("T" + std::to_string(value));
                params.appendString(values.back());
            } else {
                values.push_back(std::to_string(value));
                params.appendInt(value);
            }
        }
        LogCommons::substitute(text, params.getText());
        EXPECT_EQ(text.find("<?\?\?>"), std::string::npos) << where << ": " << text;
        // A backslash marks a parameter that did not fit its placeholder, so an unknown kind shows
        // up here.
        EXPECT_EQ(text.find('\\'), std::string::npos) << where << ": " << text;
        for (const std::string& value : values) EXPECT_NE(text.find(value), std::string::npos) << where << ": " << text;
    }

    LogCommons catalogue_;
    MessageLoadResult result_;
};

TEST_F(DefaultCatalogueTest, EveryNamedMessageIsReadUnderItsNumber) {
    expectModule("configuration", ConfigurationMessages::kAll);
    expectModule("logger", LoggerMessages::kAll);
    expectModule("protocol", ProtocolMessages::kAll);
    expectModule("cron", CronMessages::kAll);
    expectModule("server", ServerMessages::kAll);
}

}  // namespace
