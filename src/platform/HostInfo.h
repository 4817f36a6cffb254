#pragma once

#include <map>
#include <string>

namespace Ulmaro::Platform {

// What uname tells of the machine.
struct MachineName {
    std::string system;
    std::string release;
    std::string machine;
};

// The machine's host name (gethostname). False when it cannot be read.
bool readHostName(std::string& name);
// False when uname fails.
bool readMachineName(MachineName& name);

// The operating system's identification file.
constexpr char kOsReleasePath[] = "/etc/os-release";
constexpr char kOsReleaseFallbackPath[] = "/usr/lib/os-release";

// The assignments of an os-release file (NAME="Ubuntu"), values unquoted and
// unescaped; comments and malformed lines are skipped. False when the file
// cannot be read.
bool readOsRelease(const std::string& path, std::map<std::string, std::string>& fields);

// Whether systemd manages this machine (/run/systemd/system exists).
bool isSystemdRunning();

}  // namespace Ulmaro::Platform
