#pragma once

#include <unistd.h>

#include <cstdint>
#include <string>

#include "platform/ProgramRun.h"

namespace UlmaroTest {

// A small tmpfs mounted over a directory for its lifetime (root only; a
// test skips with a message when it could not be mounted).
class ScopedTmpfs {
public:
    ScopedTmpfs(const std::string& directory, const std::string& size) : directory_(directory) {
        int32_t exitCode = -1;
        mounted_ = ::geteuid() == 0 &&
                   Ulmaro::Platform::runProgram({"mount", "-t", "tmpfs", "-o", "size=" + size, "tmpfs", directory},
                                                exitCode) == 0 &&
                   exitCode == 0;
    }
    ~ScopedTmpfs() {
        int32_t exitCode = -1;
        if (mounted_) Ulmaro::Platform::runProgram({"umount", directory_}, exitCode);
    }
    ScopedTmpfs(const ScopedTmpfs&) = delete;
    ScopedTmpfs& operator=(const ScopedTmpfs&) = delete;

    bool mounted() const { return mounted_; }

private:
    const std::string directory_;
    bool mounted_ = false;
};

}  // namespace UlmaroTest
