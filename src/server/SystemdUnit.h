#pragma once

#include <string>
#include <utility>
#include <vector>

namespace Ulmaro {

// The systemd unit that runs the server as a service: its place, its text
// and its writing. Stateless; safe from any thread.
class SystemdUnit {
public:
    SystemdUnit() = delete;

    static constexpr char kUnitName[] = "UlmaroServer.service";
    static constexpr char kDefaultDirectory[] = "/etc/systemd/system";
    // Another unit directory; while it is set, systemctl is never run.
    static constexpr char kDirectoryVariable[] = "ULMARO_SYSTEMD_DIR";

    // The variables the service keeps from the environment of its installation.
    static const std::vector<std::string>& environmentNames();
    // Those set now, as (name, value) in the order above.
    static std::vector<std::pair<std::string, std::string>> currentEnvironment();

    // The unit directory; custom tells whether ULMARO_SYSTEMD_DIR chose it.
    static std::string directory(bool& custom);
    static std::string unitPath(const std::string& directory);

    // The unit's text. An empty working directory gives no WorkingDirectory
    // line; an empty user runs the service as root.
    static std::string text(const std::string& programPath, const std::string& workingDirectory,
                            const std::vector<std::pair<std::string, std::string>>& environment,
                            const std::string& user = "");

    // Writes the unit into the directory through a temporary file; an
    // existing unit is never replaced (EEXIST). 0 or the error number;
    // directoryUsable is false when nothing could be written there at all.
    static int write(const std::string& directory, const std::string& content, bool& directoryUsable);

    // Quotes a value for a unit line: "…" with \ " escaped, % doubled, and
    // $ doubled where the line expands variables.
    static std::string quote(const std::string& value, bool doubleDollars);
};

}  // namespace Ulmaro
