#pragma once

#include <string>

namespace Ulmaro::Platform {

// The system's text for an error number ("File exists"); for a number the
// system has no text for, "--ERROR GETTING ERROR-- (code N)".
std::string errorText(int error);

}  // namespace Ulmaro::Platform
