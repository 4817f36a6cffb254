/*
 * Checks runProgram, which runs a program from an argument list and reports its exit code and,
 * when asked, its output. It also checks the error-text helpers, which turn errno values into
 * text, a name, or both, with a fallback for unknown codes. The return value is an errno-style
 * code that is separate from the program's exit code.
 */
#include "platform/ProgramRun.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "platform/ErrorText.h"

namespace {

using Ulmaro::Platform::runProgram;

TEST(ProgramRun, CollectsOutputAndExitCode) {
    int32_t exitCode = -1;
    std::string output;
    ASSERT_EQ(runProgram({"/bin/sh", "-c", "printf 'deactivating\\n'; exit 3"}, exitCode, &output), 0);
    // A nonzero exit is not an error for runProgram: it returns 0 and reports the exit code
    // separately.
    EXPECT_EQ(exitCode, 3);
    EXPECT_EQ(output, "deactivating\n");

    // Arguments reach the program as they are, never through a shell.
    output.clear();
    ASSERT_EQ(runProgram({"/bin/echo", "a b", "$HOME;", "*"}, exitCode, &output), 0);
    EXPECT_EQ(exitCode, 0);
    EXPECT_EQ(output, "a b $HOME; *\n");

    // Without a place for it, the output goes to ours.
    ASSERT_EQ(runProgram({"/bin/sh", "-c", "exit 0"}, exitCode), 0);
    EXPECT_EQ(exitCode, 0);
}

TEST(ProgramRun, AMissingProgramGivesItsError) {
    int32_t exitCode = -1;
    std::string output;
    // A program that cannot be started gives ENOENT, whether or not its output is collected.
    EXPECT_EQ(runProgram({"/nonexistent/systemctl"}, exitCode, &output), ENOENT);
    EXPECT_EQ(runProgram({"/nonexistent/systemctl"}, exitCode), ENOENT);
    // Nothing is written into the output string when the program never started.
    EXPECT_EQ(output, "");
}

TEST(ErrorText, SystemTextOrTheFallback) {
    EXPECT_EQ(Ulmaro::Platform::errorText(EEXIST), "File exists");
    EXPECT_EQ(Ulmaro::Platform::errorText(ENOENT), "No such file or directory");
    // An unknown code gives this fallback text, with the number in it.
    EXPECT_EQ(Ulmaro::Platform::errorText(99999), "--ERROR GETTING ERROR-- (code 99999)");
}

TEST(ErrorText, NameAndDescription) {
    EXPECT_EQ(Ulmaro::Platform::errorName(EADDRINUSE), "EADDRINUSE");
    EXPECT_EQ(Ulmaro::Platform::errorName(99999), "errno 99999");
    EXPECT_EQ(Ulmaro::Platform::errorDescription(ENOSPC), "No space left on device (ENOSPC)");
    // An unknown code gets "unknown error" with its name form in parentheses.
    EXPECT_EQ(Ulmaro::Platform::errorDescription(99999), "unknown error (errno 99999)");
}

}  // namespace
