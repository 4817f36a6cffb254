/*
 * Turns the program's argument vector into one ProgramOptions value, touching nothing but getopt's
 * globals. parse first checks whether the first argument is an install or remove word, in the old
 * one-dash or slash form or with two dashes, and if so reads what follows with the install table
 * instead of the run table. It copies the arguments, refuses one-dash words of several letters
 * before getopt sees them, then lets getopt_long fill the fields. Any problem returns at once
 * through usageError with a one-line error. usage builds the help text apart and reads no state.
 */
#include "server/ProgramOptions.h"

#include <getopt.h>
#include <strings.h>

#include <vector>

namespace Ulmaro {

namespace {

// Values from 256 up lie past any char, so getopt_long's return for a long-only option cannot
// clash with a short option letter; each later name counts up by one.
enum LongOnly { kCheckConfig = 256, kUser, kConfigKeys, kClients, kJson, kGroup, kForce };

// The options read when no service word comes first; the all-null entry ends the table, as
// getopt_long requires.
const struct option kRunOptions[] = {
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {"check-config", no_argument, nullptr, kCheckConfig},
    {"config-keys", no_argument, nullptr, kConfigKeys},
    {"clients", no_argument, nullptr, kClients},
    {"json", no_argument, nullptr, kJson},
    {nullptr, 0, nullptr, 0},
};

// The only options taken after -install or -remove; parse itself refuses --user, --group and
// --force when the word was -remove.
const struct option kInstallOptions[] = {
    {"user", required_argument, nullptr, kUser},
    {"group", required_argument, nullptr, kGroup},
    {"force", no_argument, nullptr, kForce},
    {nullptr, 0, nullptr, 0},
};

ProgramOptions usageError(const std::string& text) {
    ProgramOptions options;
    options.command = ProgramOptions::Command::UsageError;
    options.error = text;
    return options;
}

// What getopt_long stopped at, said as a person would.
std::string optionError(const char* const* arguments, int index, int code) {
    std::string given;
    // A long option reports its own value (256 and up) in optopt.
    if (::optopt > 0 && ::optopt < 256) {
        // A short option: optopt 'x' gives "-x".
        given = std::string("-") + static_cast<char>(::optopt);
    } else if (index > 0 && arguments[index - 1] != nullptr) {
        // Otherwise the word just before optind, which getopt has already stepped past, such as
        // "--bogus".
        given = arguments[index - 1];
    }
    // Because the option strings begin with ':', getopt_long returns ':' rather than '?' for an
    // option that lacks its value.
    if (code == ':') return "option '" + given + "' needs a value";
    return "unknown option '" + given + "'";
}

// A word of one dash and several letters ("-help", "-installx") would be read
// as a cluster of short options and reported by its first letter.
bool isLongWordWithOneDash(const char* argument) {
    // "-help" gives true; "-h", "-" and "--help" give false. argument[2] is read only when
    // argument[1] is not the terminator.
    return argument[0] == '-' && argument[1] != '-' && argument[1] != '\0' && argument[2] != '\0';
}

// -install or -remove as the first argument: the old form ("/" too), or
// with two dashes as the other options are written.
ProgramOptions::Command serviceCommand(const char* argument) {
    // No argument, or one starting with neither '-' nor '/', is the plain run form.
    if (argument == nullptr || (argument[0] != '-' && argument[0] != '/')) return ProgramOptions::Command::Run;
    // "--install" skips two characters, "-install" and "/install" one; strcasecmp ignores letter
    // case, so "/REMOVE" counts too.
    const char* word = argument[0] == '-' && argument[1] == '-' ? argument + 2 : argument + 1;
    if (::strcasecmp(word, "install") == 0) return ProgramOptions::Command::Install;
    if (::strcasecmp(word, "remove") == 0) return ProgramOptions::Command::Remove;
    return ProgramOptions::Command::Run;
}

}  // namespace

ProgramOptions ProgramOptions::parse(int argc, const char* const* argv) {
    // Without even a program name there is nothing to read: the default options, Command::Run.
    if (argc < 1 || argv == nullptr) return ProgramOptions();
    // getopt_long may permute; it works on a copy.
    std::vector<char*> arguments;
    // Stops at the first null entry even if argc says more, so count is the real number of words.
    for (int i = 0; i < argc && argv[i] != nullptr; ++i) arguments.push_back(const_cast<char*>(argv[i]));
    const int count = static_cast<int>(arguments.size());
    // The trailing null keeps the argv shape getopt_long expects, and it is carried over into
    // rest.
    arguments.push_back(nullptr);

    ProgramOptions options;
    // Only the first argument can be a service word; in "prog --force -install" the run table is
    // used, so --force is unknown.
    const Command service = count > 1 ? serviceCommand(arguments[1]) : Command::Run;
    const struct option* table = kRunOptions;
    const char* shortOptions = ":hV";
    int first = 1;
    if (service != Command::Run) {
        options.command = service;
        table = kInstallOptions;
        shortOptions = ":";
        // Skipping index 1 keeps the service word away from getopt, which would otherwise report
        // it as an unknown option.
        first = 2;
    }
    // The parse starts after the command word; 0 makes getopt start afresh.
    ::optind = 0;
    ::opterr = 0;
    // rest is the program name, then the words after the command word, then the null.
    std::vector<char*> rest{arguments[0]};
    rest.insert(rest.end(), arguments.begin() + first, arguments.end());
    // The count leaves out the trailing null.
    const int restCount = static_cast<int>(rest.size()) - 1;
    for (int i = 1; i < restCount; ++i) {
        // "-help" would otherwise surface as an error about "-h"; here the whole word is named.
        if (isLongWordWithOneDash(rest[i])) return usageError(std::string("unknown option '") + rest[i] + "'");
    }
    for (;;) {
        const int code = ::getopt_long(restCount, rest.data(), shortOptions, table, nullptr);
        if (code == -1) break;
        switch (code) {
            // A later command option wins over an earlier one: "-h -V" ends as Version.
            case 'h': options.command = Command::Help; break;
            case 'V': options.command = Command::Version; break;
            case kCheckConfig: options.command = Command::CheckConfig; break;
            case kClients: options.command = Command::Clients; break;
            case kJson: options.json = true; break;
            case kConfigKeys: options.command = Command::ConfigKeys; break;
            case kUser:
            case kGroup: {
                const std::string option = code == kUser ? "--user" : "--group";
                // Reached only after -remove, since the install table serves both service words.
                if (service != Command::Install) return usageError(option + " goes with -install");
                std::string& value = code == kUser ? options.user : options.group;
                value = ::optarg != nullptr ? ::optarg : "";
                // An empty value such as "--user=" is refused.
                if (value.empty()) return usageError(option + " needs a name");
                break;
            }
            case kForce:
                if (service != Command::Install) return usageError("--force goes with -install");
                options.force = true;
                break;
            // '?' for an unknown option, ':' for a missing value.
            default: return usageError(optionError(rest.data(), ::optind, code));
        }
    }
    // Words that are not options are left from optind on; any one is refused, as in "prog extra".
    if (::optind < restCount) return usageError(std::string("unexpected argument '") + rest[::optind] + "'");
    // Checked after the loop because only then is the final command known; "--json --clients" and
    // "--clients --json" both pass.
    if (options.json && options.command != Command::Clients) return usageError("--json goes with --clients");
    // Set whatever the command: "prog --" leaves Run but gives true.
    options.anyArgument = count > 1;
    return options;
}

// Fixed text with only the program name filled in; the exit codes it lists are not produced here.
std::string ProgramOptions::usage(const std::string& programName) {
    return "Usage: " + programName + " [--check-config]\n" +
           "       " + programName + " --config-keys\n" +
           "       " + programName + " --clients [--json]\n" +
           "       " + programName + " -install [--user NAME] [--group GROUP] [--force] | -remove\n" +
           "Runs the Ulmaro Core Server in the foreground until SIGTERM or SIGINT;\n"
           "SIGHUP reads the configuration again; SIGUSR1 reopens the log files.\n"
           "The configuration is server.conf in $UlmaroConfDir, else in the Configuration/\n"
           "of the tree the program lies in (TREE/bin/ulmaro_server); the installation is\n"
           "$UlmaroInstallDir, else that tree.\n"
           "\n"
           "  -h, --help          print this help and exit\n"
           "  -V, --version       print the version and exit\n"
           "      --check-config  check server.conf and the job definitions, print each\n"
           "                      error as FILE:LINE: TEXT, and exit; starts nothing\n"
           "      --config-keys   print every key server.conf may hold, with its type,\n"
           "                      default and meaning (scdoc), and exit\n"
           "      --clients       print the client hosts of the client-info file, the most\n"
           "                      recent contact first; --json prints them as JSON\n"
           "  -install            write and enable the systemd unit UlmaroServer.service\n"
           "                      (also --install)\n"
           "      --user NAME     ... that runs the server as the account NAME, not root\n"
           "      --group GROUP   ... in the group GROUP, which may read received files\n"
           "      --force         ... replacing a unit that is there\n"
           "  -remove             stop, disable and delete the unit (also --remove)\n"
           "\n"
           "Exit codes:\n"
           "   0  stopped in order (SIGTERM, SIGINT, \"signal\"), or nothing wrong\n"
           "   1  -install, -remove or --clients failed\n"
           "   2  a command line it does not understand\n"
           "  20  the server could not start (a busy port, another server) or a core failed\n"
           "  78  the configuration has errors (--check-config, or at the start)\n";
}

}  // namespace Ulmaro
