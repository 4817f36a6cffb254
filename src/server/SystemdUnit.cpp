#include "server/SystemdUnit.h"

#include "common/FileOps.h"
#include "common/FileUtils.h"
#include "common/SmartPointer.h"
#include "common/StringUtils.h"
#include "common/SystemInfo.h"
#include "logger/ConfReader.h"
#include "logger/ConfigKeys.h"
#include "logger/LoggerCentre.h"
#include "platform/Environment.h"
#include "platform/FileSystem.h"
#include "server/ConfigCheck.h"
#include "server/SafePath.h"
#include "store/DurableReplace.h"

namespace Ulmaro {

namespace {

// Variables the service keeps from the installation when they are set.
const char* const kKeptVariables[] = {"ULMARO_ENV", "ULMARO_TZ"};

std::string variableOr(const char* name, const std::string& fallback) {
    std::string value;
    return Platform::getEnvironmentVariable(name, value) && !value.empty() ? value : fallback;
}

std::string withSeparator(std::string path) {
    FileUtils::normalisePath(path);
    if (!path.empty() && path.back() != '/') path += '/';
    return path;
}

bool isBelow(const std::string& path, const std::string& directory) {
    const std::string inside = withSeparator(directory);
    return withSeparator(path).compare(0, inside.size(), inside) == 0;
}

bool anyBelow(const std::vector<std::string>& paths, std::initializer_list<const char*> directories) {
    for (const std::string& path : paths) {
        for (const char* directory : directories) {
            if (isBelow(path, directory)) return true;
        }
    }
    return false;
}

// A path where a unit line takes specifiers: "%" doubled.
std::string specifiersEscaped(const std::string& path) {
    std::string escaped;
    for (char c : path) escaped += c == '%' ? std::string("%%") : std::string(1, c);
    return escaped;
}

// One word of a list that systemd splits at blanks; "-" lets it be missing.
std::string optionalPathWord(const std::string& path) {
    const std::string word = "-" + specifiersEscaped(path);
    if (word.find_first_of(" \t\"\\") == std::string::npos) return word;
    std::string quoted = "\"";
    for (char c : word) {
        if (c == '"' || c == '\\') quoted += '\\';
        quoted += c;
    }
    return quoted + "\"";
}

// The directories server.conf configures, and whether its port is below 1024.
void readConfiguration(std::vector<std::string>& directories, bool& lowPort) {
    // A reader of its own that logs nowhere; the builder is not run.
    ConfReader reader{SmartPointer<LoggerCentre>()};
    if (!reader.buildTree(ConfigCheck::serverConfPath()) && !reader.getTree()) return;
    std::vector<std::string> names;
    reader.getSubObjects(ConfigKeys::kUlmaroDirectories, names);
    for (const std::string& name : names) {
        std::string path;
        if (reader.getDirName(ConfigKeys::ulmaroDirectories(name), path) == ConfReader::CONF_OK && !path.empty()) {
            directories.push_back(path);
        }
    }
    uint16_t port = 0;
    lowPort = reader.getNetworkPort(ConfigKeys::kProtocolNetworkServerPort, port) == ConfReader::CONF_OK && port != 0 &&
              port < 1024;
}

// The lines of the template with one placeholder replaced by a value; a
// value of several lines ("\n") repeats the line around it.
void fill(std::string& text, const std::string& placeholder, const std::vector<std::string>& values) {
    for (size_t at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at)) {
        const size_t lineStart = text.rfind('\n', at) == std::string::npos ? 0 : text.rfind('\n', at) + 1;
        size_t lineEnd = text.find('\n', at);
        if (lineEnd == std::string::npos) lineEnd = text.size();
        const std::string before = text.substr(lineStart, at - lineStart);
        const std::string after = text.substr(at + placeholder.size(), lineEnd - at - placeholder.size());
        std::string lines;
        for (const std::string& value : values) lines += (lines.empty() ? "" : "\n") + before + value + after;
        // No value: the line goes, with its line end.
        const size_t removed = lineEnd - lineStart + (values.empty() && lineEnd < text.size() ? 1 : 0);
        text.replace(lineStart, removed, lines);
        at = lineStart + lines.size();
    }
}

}  // namespace

Status SystemdUnit::settingsFor(const std::string& programPath, const std::string& user, const std::string& group,
                                Settings& settings) {
    SystemInfo::initialise();
    const std::string installDirectory = SystemInfo::getInstallDir();
    if (installDirectory.empty()) {
        return Status::notFound("the installation directory is not known: run the tree's bin/ulmaro_server -install, "
                                "or set UlmaroInstallDir");
    }
    settings = Settings();
    settings.installDirectory = withSeparator(installDirectory);
    settings.user = user;
    settings.group = group;
    const std::string treeProgram = settings.installDirectory + "bin/ulmaro_server";
    settings.program = FileOps::exists(treeProgram) ? treeProgram : programPath;

    std::string confDirectory = SystemInfo::getConfigurationDir();
    confDirectory = confDirectory.empty() ? settings.installDirectory + "Configuration/" : withSeparator(confDirectory);
    // The tree's own store where it has one, as the program finds it when run from the tree.
    const std::string treeRegistry = settings.installDirectory + "registry";
    const std::string registry =
        variableOr("ULMARO_REGISTRY", SafePath::isDirectory(treeRegistry) ? treeRegistry : kDefaultRegistry);
    settings.stateDirectory = isBelow(registry, "/var/lib/ulmaro");
    // The tree's run/ as well, which the program takes by itself: a service and a start by hand of one tree
    // share one lock.
    const std::string treeLocks = settings.installDirectory + "run";
    const std::string locks =
        variableOr("ULMARO_LOCK_DIR", SafePath::isDirectory(treeLocks) ? treeLocks : kDefaultLockDirectory);
    // Every directory spelled out: the service does not depend on where it was installed from.
    settings.environment = {{"UlmaroInstallDir", settings.installDirectory},
                            {"InstallDir", settings.installDirectory},
                            {"UlmaroConfDir", confDirectory},
                            {"ULMARO_REGISTRY", registry},
                            {"ULMARO_LOCK_DIR", locks}};
    for (const char* name : kKeptVariables) {
        std::string value;
        if (Platform::getEnvironmentVariable(name, value)) settings.environment.emplace_back(name, value);
    }

    std::vector<std::string> candidates{confDirectory, registry, locks};
    readConfiguration(candidates, settings.lowPort);
    settings.writablePaths.push_back(settings.installDirectory);
    // The log directory is the tree's; what systemd makes for the account is its own.
    std::vector<std::string> owned{confDirectory, settings.installDirectory + "Log/"};
    owned.insert(owned.end(), candidates.begin() + 1, candidates.end());
    for (const std::string& path : owned) {
        if (isBelow(path, "/var/lib/ulmaro") || isBelow(path, "/run/ulmaro")) continue;
        std::string top = withSeparator(path);
        // Below the tree: its top directory there, so that the server can make what is missing below.
        if (isBelow(top, settings.installDirectory)) {
            const size_t end = top.find('/', settings.installDirectory.size());
            top = end == std::string::npos ? top : top.substr(0, end + 1);
        }
        if (top == settings.installDirectory) continue;
        bool known = false;
        for (const std::string& kept : settings.ownedPaths) known = known || isBelow(top, kept);
        if (!known) settings.ownedPaths.push_back(top);
    }
    for (const std::string& path : candidates) {
        // StateDirectory= and RuntimeDirectory= make the defaults writable.
        if (isBelow(path, settings.installDirectory) || isBelow(path, "/var/lib/ulmaro") || isBelow(path, "/run/ulmaro")) {
            continue;
        }
        const std::string normalised = withSeparator(path);
        bool known = false;
        for (const std::string& kept : settings.writablePaths) known = known || isBelow(normalised, kept);
        if (!known) settings.writablePaths.push_back(normalised);
    }
    return Status();
}

std::string SystemdUnit::text(const Settings& settings) {
    std::string unit = templateText();
    std::string directory = settings.installDirectory;
    FileUtils::stripTrailingSeparators(directory);
    std::string readme = "file:" + settings.installDirectory + "README.md";
    replaceAll(readme, " ", "%20");
    fill(unit, "@DOCUMENTATION@", {specifiersEscaped(readme)});
    fill(unit, "@EXEC_START@", {quote(settings.program, true)});
    std::vector<std::string> environment;
    for (const auto& [name, value] : settings.environment) environment.push_back("Environment=" + quote(name + "=" + value, false));
    fill(unit, "@ENVIRONMENT@", environment);
    fill(unit, "@WORKING_DIRECTORY@", {specifiersEscaped(directory)});
    fill(unit, "@USER@", settings.user.empty() ? std::vector<std::string>{} : std::vector<std::string>{settings.user});
    fill(unit, "@GROUP@", settings.group.empty() ? std::vector<std::string>{} : std::vector<std::string>{settings.group});
    fill(unit, "@STATE_DIRECTORY@", settings.stateDirectory ? std::vector<std::string>{"ulmaro"} : std::vector<std::string>{});
    std::string writable;
    for (const std::string& path : settings.writablePaths) writable += (writable.empty() ? "" : " ") + optionalPathWord(path);
    fill(unit, "@READ_WRITE_PATHS@", {writable});
    // A private /tmp, or a home made inaccessible, would hide a tree that lies there.
    fill(unit, "@PRIVATE_TMP@", {anyBelow(settings.writablePaths, {"/tmp", "/var/tmp"}) ? "no" : "yes"});
    fill(unit, "@PROTECT_HOME@", {anyBelow(settings.writablePaths, {"/home", "/root", "/run/user"}) ? "read-only" : "yes"});
    const std::string bindLowPorts = settings.lowPort ? "CAP_NET_BIND_SERVICE" : "";
    fill(unit, "@CAPABILITIES@", {bindLowPorts});
    fill(unit, "@AMBIENT_CAPABILITIES@", {settings.user.empty() ? std::string() : bindLowPorts});
    return unit;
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

Status SystemdUnit::write(const std::string& directory, const std::string& content, bool replace,
                          bool& directoryUsable) {
    DurableReplaceOptions options;
    options.replace = replace;
    DurableReplaceResult result;
    Status status = durableReplace(unitPath(directory), content, options, &result);
    directoryUsable = result.temporaryCreated;
    return status;
}

std::string SystemdUnit::ownershipCommand(const Settings& settings) {
    if (settings.user.empty()) return "";
    std::string command = "chown -R " + settings.user + (settings.group.empty() ? "" : ":" + settings.group);
    for (const std::string& path : settings.ownedPaths) {
        std::string shown = path;
        FileUtils::stripTrailingSeparators(shown);
        if (shown.find_first_of(" \t'\"\\$`;&|<>()*?[]~#!") == std::string::npos) {
            command += " " + shown;
            continue;
        }
        // For the shell: in single quotes, each of its own closed, escaped, opened again.
        std::string word = "'";
        for (char c : shown) word += c == '\'' ? std::string("'\\''") : std::string(1, c);
        command += " " + word + "'";
    }
    return command;
}

}  // namespace Ulmaro
