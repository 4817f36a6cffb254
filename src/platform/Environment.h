#pragma once

#include <string>

namespace Ulmaro::Platform {

// Reads a variable of the process environment: the exact name first, then the
// first variable whose name matches without regard to letter case. Never call
// setenv while other threads may read.
bool getEnvironmentVariable(const std::string& name, std::string& value);

}  // namespace Ulmaro::Platform
