#pragma once

#include <cstdint>
#include <string>

#include "platform/ProgramRun.h"

namespace UlmaroTest {

// What a shell command printed (standard output and error together) and
// how it ended.
struct ShellResult {
    int32_t exitCode = -1;
    std::string output;
};

// Runs a command line with /bin/sh, the argument as its "$0", so that a path
// needs no quoting. For the tools that tests call (promtool, dpkg-deb).
inline ShellResult runShell(const std::string& command, const std::string& argument = "sh") {
    ShellResult result;
    if (Ulmaro::Platform::runProgram({"/bin/sh", "-c", command + " 2>&1", argument}, result.exitCode, &result.output) !=
        0) {
        result.exitCode = -1;
        result.output = "could not run: " + command;
    }
    return result;
}

// Whether a program is found on the PATH; tests of optional tools skip without it.
inline bool isInstalled(const std::string& program) {
    return runShell("command -v \"$0\" >/dev/null", program).exitCode == 0;
}

}  // namespace UlmaroTest
