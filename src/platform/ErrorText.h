#pragma once

#include <string>

namespace Ulmaro::Platform {

// The system's text for an error number ("File exists"); for a number the
// system has no text for, "--ERROR GETTING ERROR-- (code N)".
std::string errorText(int error);

// The symbolic name of an errno value ("EEXIST"); "errno N" for a number
// without one.
std::string errorName(int error);

// What the program shows an administrator for an errno value: its text and
// its name, "File exists (EEXIST)". Safe from any thread.
std::string errorDescription(int error);

}  // namespace Ulmaro::Platform
