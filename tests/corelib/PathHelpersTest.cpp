/*
 * Checks the path helpers, which rewrite a path string in place: variable expansion, backslash
 * separators and dot collapsing, which normalizePath combines. Existence and size are also queried
 * on a temporary directory. expectPaths applies one helper to each input and compares the result.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <string>

#include "corelib/PathHelpers.h"
#include "support/ScopedEnvironment.h"
#include "support/TempDir.h"

using namespace UlmaroCorelib;
using UlmaroTest::ScopedEnvironment;

namespace {

struct PathCase {
    const char* in;
    const char* out;
};

// Each input, changed in place by the function, gives its output.
template <size_t N>
void expectPaths(void (*change)(std::string&), const PathCase (&cases)[N]) {
    for (const PathCase& c : cases) {
        std::string path = c.in;
        change(path);
        EXPECT_EQ(path, c.out) << c.in;
    }
}

}  // namespace

TEST(CorePathHelpers, ExpandPathVariables) {
    ScopedEnvironment a("ULMARO_CORE_A", std::string("one"));
    ScopedEnvironment b("ULMARO_CORE_B", std::string("two"));
    ScopedEnvironment home("ULMARO_CORE_HOME", std::string("/home/u"));
    ScopedEnvironment unset("ULMARO_CORE_UNSET", std::nullopt);
    // %NAME% takes a set variable's value and stays as written when the variable is unset, while a
    // lone or doubled "%" stays too. "/" becomes "\" outside inserted values. A slash before a
    // drive is dropped and the letter upper-cased.
    const PathCase cases[] = {
        {"%ULMARO_CORE_A%%ULMARO_CORE_B%", "onetwo"},
        {"%ULMARO_CORE_UNSET%\\x", "%ULMARO_CORE_UNSET%\\x"},
        {"%ULMARO_CORE_UNSET%/%ULMARO_CORE_A%", "%ULMARO_CORE_UNSET%\\one"},
        {"a%b", "a%b"},
        {"%%", "%%"},
        // The value is inserted as it is; the search goes on after it.
        {"$ULMARO_CORE_HOME\\x", "/home/u\\x"},
        {"$ULMARO_CORE_HOME/x", "/home/u\\x"},
        {"x\\$ULMARO_CORE_HOME", "x\\$ULMARO_CORE_HOME"},
        {"/c:", "C:"},
        {"\\C:", "C:"},
        {"\\??", ""},
        {"\\systemroot", "\\systemroot"},
        {"", ""},
    };
    expectPaths(expandPathVariables, cases);
}

TEST(CorePathHelpers, CollapsePathDots) {
    // "." parts vanish and ".." drops the part before it. A "\\server\share" prefix acts as a
    // root, and a relative path keeps each ".." it cannot resolve. Doubled separators merge and a
    // trailing one stays.
    const PathCase cases[] = {
        {"C:\\a\\.\\b\\..\\c", "C:\\a\\c"},
        {"C:/a/./b/../c", "C:\\a\\c"},
        {"\\\\server\\share\\x\\..", "\\\\server\\share"},
        {"//server/share/x/..", "\\\\server\\share"},
        {"..\\..\\a", "..\\..\\a"},
        {"\\a\\..\\..\\b", "\\..\\b"},
        {"a\\..\\..\\..\\b", "..\\b"},
        {"a/b/", "a\\b\\"},
        {"a\\\\b", "a\\b"},
        {"", ""},
    };
    expectPaths(collapsePathDots, cases);
}

TEST(CorePathHelpers, NormalizePathRunsAllThreeSteps) {
    ScopedEnvironment a("ULMARO_CORE_A", std::string("one"));
    std::string path = "/x/%ULMARO_CORE_A%/../y/./z";
    normalizePath(path);
    // Trace: expansion gives "/x/one/../y/./z", separators become "\", and collapsing removes
    // "one\.." and ".".
    EXPECT_EQ(path, "\\x\\y\\z");
}

TEST(CorePathHelpers, ExistenceAndSize) {
    UlmaroTest::TempDir dir;
    const std::string file = dir.write("f.bin", std::string(1234, 'x'));
    EXPECT_TRUE(fileExists(file));
    EXPECT_EQ(getFileSize(file), 1234u);
    EXPECT_TRUE(fileExists(dir.path()));
    // A directory exists but reports size 0, the same as a missing file.
    EXPECT_EQ(getFileSize(dir.path()), 0u);
    EXPECT_FALSE(fileExists(dir.file("missing")));
    EXPECT_EQ(getFileSize(dir.file("missing")), 0u);
    // "\" is read as "/".
    std::string windowsForm = file;
    for (char& c : windowsForm) {
        if (c == '/') c = '\\';
    }
    EXPECT_TRUE(fileExists(windowsForm));
}
