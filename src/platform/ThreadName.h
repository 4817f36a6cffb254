#pragma once

#include <string>

namespace Ulmaro::Platform {

// Names the calling thread as ps and /proc show it (at most 15 bytes kept).
void setCurrentThreadName(const std::string& name);

}  // namespace Ulmaro::Platform
