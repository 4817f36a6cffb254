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

    // A command line the program does not understand; the other exit codes
    // are ServiceHost's and CoreSupervisor's, all listed in the usage.
    static constexpr int kExitUsage = 2;

    static ProgramOptions parse(int argc, const char* const* argv);

    // The text of --help, for a program of the given name.
    static std::string usage(const std::string& programName);

    Command command = Command::Run;
    // -install --user NAME: the account the service runs as; empty for root.
    std::string user;
    // --clients --json: the listing as JSON.
    bool json = false;
    // -install --group GROUP: its group; empty for the account's own.
    std::string group;
    // -install --force: an existing unit is replaced.
    bool force = false;
    // Whether the command line held anything besides the program.
    bool anyArgument = false;
    // UsageError: what was wrong, one line.
    std::string error;
};

}  // namespace Ulmaro
