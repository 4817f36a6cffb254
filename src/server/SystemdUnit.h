#pragma once

#include <string>
#include <utility>
#include <vector>

#include "common/Status.h"

namespace Ulmaro {

// The systemd unit that runs the server as a service: the template of
// dist/systemd (built into the program), what fills it for a tree, its place
// and its writing. Stateless; safe from any thread.
class SystemdUnit {
public:
    SystemdUnit() = delete;

    static constexpr char kUnitName[] = "UlmaroServer.service";
    static constexpr char kDefaultDirectory[] = "/etc/systemd/system";
    // Another unit directory; while it is set, systemctl is never run.
    static constexpr char kDirectoryVariable[] = "ULMARO_SYSTEMD_DIR";
    // Where the program keeps its resources and locks without the variables;
    // the unit's StateDirectory= and RuntimeDirectory= make them.
    static constexpr char kDefaultRegistry[] = "/var/lib/ulmaro/registry";
    static constexpr char kDefaultLockDirectory[] = "/run/ulmaro";

    // What fills the template.
    struct Settings {
        // ExecStart=.
        std::string program;
        // The tree's root, with its separator: WorkingDirectory= and the README.
        std::string installDirectory;
        // Environment= lines, in order.
        std::vector<std::pair<std::string, std::string>> environment;
        // ReadWritePaths=: each may be missing.
        std::vector<std::string> writablePaths;
        // User=; empty for root.
        std::string user;
        // Group=; empty for the user's own.
        std::string group;
        // What the account must own, for the command -install prints: the
        // top directories of the tree it writes (Configuration/, Log/,
        // data/, registry/) and the configured ones outside it.
        std::vector<std::string> ownedPaths;
        // The resource store lies below /var/lib/ulmaro: StateDirectory= makes it.
        bool stateDirectory = false;
        // The configured port is below 1024: the service may bind it.
        bool lowPort = false;
    };

    // The settings for the tree of the system facts: its bin/ulmaro_server
    // (else the running program), the environment of the README with every
    // directory spelled out (the resource store: $ULMARO_REGISTRY, else the
    // tree's registry/, else the default), the tree, the resource store, the
    // lock directory and the configured directories writable. Not found,
    // saying what to do, when the installation directory is not known.
    static Status settingsFor(const std::string& programPath, const std::string& user, const std::string& group,
                              Settings& settings);
    // The command that gives the account what it must own.
    static std::string ownershipCommand(const Settings& settings);

    // The template filled in.
    static std::string text(const Settings& settings);
    // dist/systemd/UlmaroServer.service as the program was built with it.
    static const char* templateText();

    // The unit directory; custom tells whether ULMARO_SYSTEMD_DIR chose it.
    static std::string directory(bool& custom);
    static std::string unitPath(const std::string& directory);

    // Writes the unit into the directory through a temporary file; an
    // existing unit is replaced only when asked to (else an IO error of
    // EEXIST); directoryUsable is false when nothing could be written there
    // at all.
    static Status write(const std::string& directory, const std::string& content, bool replace, bool& directoryUsable);

    // Quotes a value for a unit line: "…" with \ " escaped, % doubled, and
    // $ doubled where the line expands variables.
    static std::string quote(const std::string& value, bool doubleDollars);
};

}  // namespace Ulmaro
