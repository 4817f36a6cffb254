#pragma once

#include <string>

namespace Ulmaro::Platform {

// Reads a variable of the process environment: the exact name first, then the
// first variable whose name matches without regard to letter case. Never call
// setenv while other threads may read.
bool getEnvironmentVariable(const std::string& name, std::string& value);
// The variable of exactly this name only (TZ, which the C library reads so).
bool getExactEnvironmentVariable(const std::string& name, std::string& value);
// Sets a variable of the process environment. Only before other threads
// start. 0 or the error number.
int setEnvironmentVariable(const std::string& name, const std::string& value);

}  // namespace Ulmaro::Platform
