#pragma once

#include <string>

namespace Ulmaro {

// The process-wide installation facts: where the program runs from, its
// module type and the installation and configuration directories. Filled
// once per process from the environment, the registry and the directories
// around the program (initialise); every accessor fills them first. Missing
// facts are empty texts; nothing here throws.
class SystemInfo {
public:
    SystemInfo() = delete;

    static void initialise();

    // The running program's file name, and its directory ending in "/".
    static std::string getProgramFileName();
    static std::string getProgramDirectory();
    // "Server", "Client" or empty.
    static std::string getModuleType();
    static std::string getInstallDir();
    static std::string getConfigurationDir();

    // The operating-system name and the processor architecture of the host
    // facts, computed on first use and kept.
    static std::string getOs();
    static std::string getArch();

    // The first directory "Configuration", else "etc" holding "server.conf",
    // in the start directory or one of its parents; its path without a
    // trailing separator, or empty. The system's own etc directories hold no
    // "server.conf", so the search does not settle on them.
    static std::string findConfigurationDir(const std::string& startDirectory);

    // Tests only: forgets every fact, and which module keys exist, so that the
    // next call fills them afresh. A program path that is not empty stands in
    // for the running program's path.
    static void resetForTesting(const std::string& programPath = "");
};

}  // namespace Ulmaro
