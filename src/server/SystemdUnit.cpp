#include "server/SystemdUnit.h"

#include <cerrno>

#include "platform/Environment.h"
#include "platform/FileSystem.h"

namespace Ulmaro {

const std::vector<std::string>& SystemdUnit::environmentNames() {
    static const std::vector<std::string> names{"UlmaroInstallDir", "UlmaroConfDir", "InstallDir", "ULMARO_REGISTRY",
                                                "ULMARO_LOCK_DIR"};
    return names;
}

std::vector<std::pair<std::string, std::string>> SystemdUnit::currentEnvironment() {
    std::vector<std::pair<std::string, std::string>> environment;
    for (const std::string& name : environmentNames()) {
        std::string value;
        if (Platform::getEnvironmentVariable(name, value)) environment.emplace_back(name, value);
    }
    return environment;
}

std::string SystemdUnit::directory(bool& custom) {
    std::string path;
    custom = Platform::getEnvironmentVariable(kDirectoryVariable, path) && !path.empty();
    return custom ? path : std::string(kDefaultDirectory);
}

std::string SystemdUnit::unitPath(const std::string& directory) {
    if (!directory.empty() && directory.back() == '/') return directory + kUnitName;
    return directory + "/" + kUnitName;
}

std::string SystemdUnit::quote(const std::string& value, bool doubleDollars) {
    std::string quoted = "\"";
    for (char c : value) {
        switch (c) {
            case '\\': quoted += "\\\\"; break;
            case '"': quoted += "\\\""; break;
            case '\n': quoted += "\\n"; break;
            case '%': quoted += "%%"; break;
            case '$': quoted += doubleDollars ? "$$" : "$"; break;
            default: quoted += c;
        }
    }
    return quoted + "\"";
}

std::string SystemdUnit::text(const std::string& programPath, const std::string& workingDirectory,
                              const std::vector<std::pair<std::string, std::string>>& environment,
                              const std::string& user) {
    std::string unit;
    unit += "[Unit]\n";
    unit += "Description=Ulmaro Core Server\n";
    unit += "After=network-online.target\n";
    unit += "Wants=network-online.target\n";
    unit += "\n[Service]\n";
    unit += "Type=simple\n";
    unit += "ExecStart=" + quote(programPath, true) + "\n";
    for (const auto& [name, value] : environment) unit += "Environment=" + quote(name + "=" + value, false) + "\n";
    if (!workingDirectory.empty()) unit += "WorkingDirectory=" + quote(workingDirectory, false) + "\n";
    if (!user.empty()) unit += "User=" + user + "\n";
    // SIGTERM to the server alone, so that it stops its children in order.
    unit += "KillMode=mixed\n";
    // The final transmission and the cron's stop (up to 120 s) come first.
    unit += "TimeoutStopSec=300\n";
    // The default lock directory, /run/ulmaro.
    unit += "RuntimeDirectory=ulmaro\n";
    unit += "LimitNOFILE=65536\n";
    unit += "UMask=0027\n";
    // The server rebuilds its own core; a stopped server stays stopped.
    unit += "Restart=no\n";
    unit += "\n[Install]\n";
    unit += "WantedBy=multi-user.target\n";
    return unit;
}

int SystemdUnit::write(const std::string& directory, const std::string& content, bool& directoryUsable) {
    return Platform::writeFileThroughTemporary(directory, unitPath(directory), content, 0644, false,
                                               directoryUsable);
}

}  // namespace Ulmaro
