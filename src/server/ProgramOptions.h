#pragma once

#include <string>

namespace Ulmaro {

// The command line of ulmaro_server. "-install" and "-remove" (also with "/",
// in any letter case) come first and keep their old form; everything else is
// read with getopt_long. Parsing has no effects; one parse at a time (getopt
// keeps its state in globals).
class ProgramOptions {
public:
    // ConfigKeys (--config-keys, not in the usage): the key table in scdoc,
    // for the manual's build.
    enum class Command { Run, Install, Remove, Help, Version, CheckConfig, ConfigKeys, Clients, UsageError };

    static constexpr int kExitUsage = 2;

    static ProgramOptions parse(int argc, const char* const* argv);

    // The text of --help, for a program of the given name.
    static std::string usage(const std::string& programName);

    Command command = Command::Run;
    // -install --user NAME: the account the service runs as; empty for root.
    std::string user;
    // --clients --json: the listing as JSON.
    bool json = false;
    // UsageError: what was wrong, one line.
    std::string error;
};

}  // namespace Ulmaro
