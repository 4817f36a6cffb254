#include "server/SafePath.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using Ulmaro::SafePath;

// The second guard of every name from outside: whatever the first check let
// through, the joined path stays below its directory.
TEST(SafePathTest, BelowKeepsEveryPathInsideItsDirectory) {
    struct Case {
        std::string relative;
        const char* expected;  // below "/srv/status/product/", or nullptr: refused
    };
    const Case cases[] = {
        {"20261212", "/srv/status/product/20261212"},
        {"a/b", "/srv/status/product/a/b"},
        {"a/../b", "/srv/status/product/b"},
        {"./c", "/srv/status/product/c"},
        {"a\\b", "/srv/status/product/a/b"},
        {"..", nullptr},
        {"../x", nullptr},
        {"a/../../x", nullptr},
        {"..\\..\\bin\\do_load.bat", nullptr},
        {"../product/x", "/srv/status/product/x"},
        {"../productx", nullptr},
        {".", nullptr},
        {"a/..", nullptr},
        {"/etc/passwd", nullptr},
        {"\\etc\\passwd", nullptr},
        {"", nullptr},
        {std::string("a\0b", 3), nullptr},
    };
    for (const Case& c : cases) {
        const std::string path = SafePath::below("/srv/status/product/", c.relative);
        EXPECT_EQ(path, c.expected == nullptr ? std::string() : c.expected) << c.relative;
    }
    // A directory written without its separator, or with ".." in it, is taken as it resolves.
    EXPECT_EQ(SafePath::below("/srv/status/product", "x"), "/srv/status/product/x");
    EXPECT_EQ(SafePath::below("/srv/other/../status/product/", "../../x"), "");
    EXPECT_EQ(SafePath::below("", "x"), "");
}

TEST(SafePathTest, APlainComponentIsOneNameAndNothingMore) {
    for (const char* name : {"flexone", "20261212T1015", "a b", "x.y", "...", "\xe9t\xe9"}) {
        EXPECT_TRUE(SafePath::isPlainComponent(name)) << name;
    }
    for (const std::string& name : {std::string(), std::string("."), std::string(".."), std::string("a/b"),
                                    std::string("a\\b"), std::string("a\0b", 3), std::string("a\x1f"),
                                    std::string("a\x7f")}) {
        EXPECT_FALSE(SafePath::isPlainComponent(name)) << name;
    }
}

}  // namespace
