#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Ulmaro::Platform {

// Runs a program from its argument vector (never through a shell) and waits
// for it to end. With output, its standard output is collected there;
// without, it writes to ours. Sets the exit code (128 + the signal that ended
// it). Returns 0, or the error number when it could not be run or watched.
// For short administrative commands: the wait has no time-out.
int runProgram(const std::vector<std::string>& arguments, int32_t& exitCode, std::string* output = nullptr);

}  // namespace Ulmaro::Platform
