#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "logger/LogCommons.h"
#include "logger/ParamStream.h"

using namespace Ulmaro;

namespace {

// Every coded message the server sends, with the kinds of its parameters in
// order ('s' text, 'n' number).
struct Coded {
    int32_t module;
    int32_t number;
    const char* parameters;
};

constexpr Coded kCoded[] = {
    // Configuration reader.
    {1, 1, "ss"}, {1, 2, "ss"}, {1, 3, "s"}, {1, 15, ""},
    // Logger.
    {2, 1, "s"}, {2, 3, "s"}, {2, 26, "s"},
    // Protocol side and job functions.
    {3, 1, "s"}, {3, 2, "s"}, {3, 3, "ss"}, {3, 7, "s"}, {3, 8, "s"}, {3, 9, "sn"}, {3, 10, "sn"},
    {3, 12, "s"}, {3, 14, "s"}, {3, 15, "s"}, {3, 19, "sn"}, {3, 21, ""}, {3, 22, "sn"}, {3, 23, "s"},
    {3, 24, "s"}, {3, 25, "s"}, {3, 26, "s"}, {3, 29, "s"}, {3, 30, "s"}, {3, 31, "ss"}, {3, 32, "s"},
    {3, 33, "s"}, {3, 34, "s"}, {3, 35, "s"}, {3, 36, "s"}, {3, 37, "s"}, {3, 38, "s"}, {3, 39, "s"},
    {3, 41, ""}, {3, 42, ""}, {3, 43, "s"}, {3, 44, "ss"}, {3, 47, "s"}, {3, 48, "s"}, {3, 49, ""},
    {3, 50, "s"}, {3, 52, "s"}, {3, 53, ""}, {3, 54, "s"}, {3, 56, "s"}, {3, 57, ""}, {3, 58, ""},
    {3, 59, ""}, {3, 61, "ss"}, {3, 62, "s"}, {3, 63, "ssnn"}, {3, 64, "ssns"}, {3, 65, "ssn"},
    {3, 66, "sn"}, {3, 67, "sss"}, {3, 68, "sss"}, {3, 69, "s"}, {3, 74, "s"}, {3, 75, "ssn"},
    {3, 76, "s"}, {3, 77, "sss"}, {3, 78, "ss"}, {3, 81, ""}, {3, 82, "s"}, {3, 90, "ss"},
    {3, 91, "ss"}, {3, 92, "nnn"}, {3, 93, "snn"}, {3, 94, "nnn"}, {3, 95, "sssnnn"},
    {3, 96, "snn"}, {3, 97, "ss"}, {3, 98, "ss"}, {3, 99, "ss"}, {3, 103, "ssssnnn"}, {3, 104, "ssss"},
    // Cron.
    {5, 2, "ss"}, {5, 3, ""}, {5, 4, "ss"}, {5, 6, "s"}, {5, 8, "s"}, {5, 9, "s"}, {5, 10, ""},
    {5, 11, "s"}, {5, 12, "ss"}, {5, 13, "ss"}, {5, 14, "sn"}, {5, 15, "ssn"}, {5, 16, "ssn"},
    {5, 17, ""}, {5, 21, "sn"},
    // Server core.
    {31, 1, "s"}, {31, 2, "s"}, {31, 4, ""}, {31, 5, ""}, {31, 6, ""}, {31, 7, ""}, {31, 8, "snssss"},
    {31, 9, ""}, {31, 10, ""}, {31, 11, ""}, {31, 12, ""}, {31, 13, ""}, {31, 14, "s"}, {31, 16, "s"},
    {31, 19, ""}, {31, 22, "ss"}, {31, 25, "n"}, {31, 26, "s"}, {31, 27, "s"}, {31, 28, "ssn"}, {31, 29, "s"},
    {31, 31, "s"}, {31, 32, "s"},
    {31, 30, "s"},
    {31, 33, "nsss"}, {31, 34, "ns"}, {31, 35, "nsn"},
};

}  // namespace

TEST(DefaultCatalogueTest, HoldsEveryCodedMessageWithItsParameters) {
    const char* source = std::getenv("ULMARO_TEST_SOURCE_DIR");
    ASSERT_NE(source, nullptr) << "run through ctest, which sets ULMARO_TEST_SOURCE_DIR";
    LogCommons catalogue;
    const MessageLoadResult result = catalogue.load(std::string(source) + "/dist/Configuration", "all");
    ASSERT_TRUE(result.success) << result.errorText;
    EXPECT_TRUE(result.rejectedModules.empty());
    EXPECT_EQ(result.loadedModules.size(), 5u);

    for (const Coded& coded : kCoded) {
        std::string text;
        ASSERT_TRUE(catalogue.lookup(coded.module, coded.number, text)) << coded.module << "." << coded.number;
        ParamStream params;
        std::vector<std::string> values;
        for (const char* kind = coded.parameters; *kind != 0; ++kind) {
            values.push_back(std::to_string(values.size() + 101));
            if (*kind == 's') {
                params.appendString("T" + values.back());
                values.back() = "T" + values.back();
            } else {
                params.appendInt(static_cast<int32_t>(values.size() + 100));
            }
        }
        LogCommons::substitute(text, params.getText());
        // Each parameter lands in a placeholder of its own kind.
        EXPECT_EQ(text.find("<?\?\?>"), std::string::npos) << coded.module << "." << coded.number << ": " << text;
        EXPECT_EQ(text.find('\\'), std::string::npos) << coded.module << "." << coded.number << ": " << text;
        for (const std::string& value : values) {
            EXPECT_NE(text.find(value), std::string::npos) << coded.module << "." << coded.number << ": " << text;
        }
        EXPECT_FALSE(text.empty());
    }
}
