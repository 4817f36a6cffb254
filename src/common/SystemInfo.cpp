/*
 * Gathers the installation facts once per process. fill reads the program path, then the module
 * type and directories from environment variables, then registry values, then searches upward from
 * the program directory and the current directory, and finally derives whatever is still missing
 * from what was found. initialise runs fill under a mutex behind a double-checked atomic flag, and
 * the accessors then read the filled Facts without taking the lock. The host's system name and
 * architecture are fetched once, on first use, under a separate mutex. resetForTesting clears both
 * sets so that the next call fills them again.
 */
#include "common/SystemInfo.h"

#include <atomic>
#include <exception>
#include <initializer_list>

#include "common/FileOps.h"
#include "common/FileUtils.h"
#include "common/InventoryOps.h"
#include "common/ResourceReader.h"
#include "common/StringUtils.h"
#include "platform/Mutex.h"
#include "platform/MutexLock.h"
#include "platform/ProcessInfo.h"

namespace Ulmaro {

namespace {

constexpr char kServer[] = "Server";
constexpr char kClient[] = "Client";

struct Facts {
    std::string programFileName;
    std::string programDirectory;
    std::string moduleType;
    std::string installDir;
    std::string configurationDir;
};

struct FactsState {
    Platform::Mutex mutex;  // guards facts and programPathForTesting
    // Stored true only after fill has returned or thrown, with release ordering, so a reader that
    // loads true with acquire also sees every field fill wrote.
    std::atomic<bool> filled{false};
    Facts facts GUARDED_BY(mutex);
    std::string programPathForTesting GUARDED_BY(mutex);

    Platform::Mutex hostMutex;  // guards the members below
    bool hostFactsKnown GUARDED_BY(hostMutex) = false;
    std::string os GUARDED_BY(hostMutex);
    std::string arch GUARDED_BY(hostMutex);
};

// A function-local static, constructed on the first call in a thread-safe way, so the mutexes
// exist before any thread uses them.
FactsState& state() {
    static FactsState instance;
    return instance;
}

bool isDirectory(const std::string& path) {
    FileInfo info;
    return FileOps::getFileInfo(path, info) && (info.attributes & FileOps::kAttributeDirectory) != 0;
}

std::string moduleTypeFromEnvironment() {
    std::string value;
    // An unset variable, or any value other than the three below, leaves the type empty so the
    // later steps settle it.
    if (!getEnv("UlmaroModuleType", value)) return "";
    toLower(value);
    if (value == "client") return kClient;
    if (value == "server" || value == "coreserver") return kServer;
    return "";
}

// The directory named by the first of the variables that is set, with a
// separator appended, normalised; empty when it does not exist.
std::string directoryFromEnvironment(std::initializer_list<const char*> names) {
    for (const char* name : names) {
        std::string directory;
        // Only the first variable that is set counts: if it names a path that does not exist, the
        // result is empty and the later names are not tried.
        if (!getEnv(name, directory)) continue;
        FileUtils::appendSeparator(directory);
        FileUtils::normalisePath(directory);
        return FileOps::exists(directory) ? directory : "";
    }
    return "";
}

// A value of the Client or Server key as the module type says; without a
// module type both are read, and a value found in one key only may settle
// the module type. The resource key is that of the module type so far.
std::string directoryFromRegistry(const std::string& valueName, std::string& moduleType, bool mayChooseType) {
    std::string client;
    std::string server;
    // A known module type reads its own key only; a result of 0 counts as found.
    if (moduleType == kClient) return readModuleValue(kClient, moduleType, valueName, client) == 0 ? client : "";
    if (moduleType == kServer) return readModuleValue(kServer, moduleType, valueName, server) == 0 ? server : "";
    const bool inClient = readModuleValue(kClient, moduleType, valueName, client) == 0;
    const bool inServer = readModuleValue(kServer, moduleType, valueName, server) == 0;
    if (inClient && !inServer) {
        if (mayChooseType) moduleType = kClient;
        return client;
    }
    if (inServer && !inClient) {
        if (mayChooseType) moduleType = kServer;
        return server;
    }
    // When both keys hold a value, it is used only if the two agree, and the module type stays
    // unset.
    return inClient && client == server ? client : "";
}

std::string getInstallDirFromRegistry(std::string& moduleType) {
    // The installation directory may settle the module type; the configuration directory below
    // never does.
    return directoryFromRegistry("InstallDir", moduleType, true);
}

std::string getConfigurationDirFromRegistry(std::string& moduleType) {
    return directoryFromRegistry("ConfigurationDir", moduleType, false);
}

void fillFromRegistry(Facts& facts) {
    // Only empty fields are filled. fill calls this twice: once with the type from the
    // environment, and again after the type is settled, so a key that could not be chosen the
    // first time is read under the decided type.
    if (facts.installDir.empty()) facts.installDir = getInstallDirFromRegistry(facts.moduleType);
    if (facts.configurationDir.empty()) facts.configurationDir = getConfigurationDirFromRegistry(facts.moduleType);
}

void fill(Facts& facts, const std::string& programPathForTesting) {
    std::string programPath = programPathForTesting;
    if (programPath.empty()) Platform::readProgramPath(programPath);
    facts.programFileName = FileUtils::getFileName(programPath);
    facts.programDirectory = FileUtils::getParentDirectory(programPath);

    facts.moduleType = moduleTypeFromEnvironment();
    facts.installDir = directoryFromEnvironment({"UlmaroInstallDir", "ulmaro_installdir", "installdir"});
    facts.configurationDir =
        directoryFromEnvironment({"UlmaroConfDir", "UlmaroConfigDir", "ulmaro_confdir", "ulmaro_configdir",
                                  "ulmaro_configurationdir", "confdir", "configdir"});
    fillFromRegistry(facts);

    // Fallback order: a search up from the program's directory, then from the current directory,
    // then a "Configuration" directory directly inside the installation directory.
    if (facts.configurationDir.empty() && !facts.programDirectory.empty()) {
        facts.configurationDir = SystemInfo::findConfigurationDir(facts.programDirectory);
    }
    if (facts.configurationDir.empty()) {
        const std::string current = FileOps::getCurrentDirectory();
        if (!current.empty()) facts.configurationDir = SystemInfo::findConfigurationDir(current);
    }
    if (facts.configurationDir.empty() && !facts.installDir.empty()) {
        std::string candidate = facts.installDir;
        FileUtils::appendSeparator(candidate);
        candidate += "Configuration";
        if (isDirectory(candidate)) facts.configurationDir = candidate;
    }

    // The installation directory becomes the canonical parent of the configuration directory; for
    // example, "/opt/u/Configuration" gives "/opt/u/Configuration/../", which canonicalises to the
    // "/opt/u" directory.
    if (!facts.configurationDir.empty() && facts.installDir.empty()) {
        std::string parent = facts.configurationDir;
        FileUtils::appendSeparator(parent);
        parent += "../";
        FileUtils::canonicalPath(parent);
        facts.installDir = parent;
    }

    if (facts.moduleType.empty()) {
        // A "server.conf" in the configuration directory means Server; otherwise, including when
        // no configuration directory was found, the type is Client.
        const bool server = !facts.configurationDir.empty() &&
                            FileOps::exists(facts.configurationDir + "/server.conf");
        facts.moduleType = server ? kServer : kClient;
    }
    fillFromRegistry(facts);
}

const Facts& filledFacts() {
    // Every accessor passes through initialise, so the facts are filled before they are read.
    SystemInfo::initialise();
    return state().facts;
}

}  // namespace

void SystemInfo::initialise() {
    FactsState& s = state();
    // Fast path without the lock; the second check under the lock makes sure only one thread runs
    // fill.
    if (s.filled.load(std::memory_order_acquire)) return;
    Platform::MutexLock lock(s.mutex);
    if (s.filled.load(std::memory_order_relaxed)) return;
    try {
        fill(s.facts, s.programPathForTesting);
    } catch (const std::exception&) {
        // Out of memory: the facts stay as far as they got.
    }
    // Set even after an exception, so a partial fill is kept and never retried.
    s.filled.store(true, std::memory_order_release);
}

std::string SystemInfo::getProgramFileName() { return filledFacts().programFileName; }

std::string SystemInfo::getProgramDirectory() { return filledFacts().programDirectory; }

std::string SystemInfo::getModuleType() { return filledFacts().moduleType; }

std::string SystemInfo::getInstallDir() { return filledFacts().installDir; }

std::string SystemInfo::getConfigurationDir() { return filledFacts().configurationDir; }

std::string SystemInfo::getOs() {
    initialise();
    FactsState& s = state();
    Platform::MutexLock lock(s.hostMutex);
    // Both host fields are stored together under hostMutex, so getArch can rely on them once getOs
    // has run.
    if (!s.hostFactsKnown) {
        InventoryOps::HostFacts host;
        InventoryOps::getHostFacts(host);
        s.os = host.operatingSystem;
        s.arch = host.architecture;
        s.hostFactsKnown = true;
    }
    return s.os;
}

std::string SystemInfo::getArch() {
    // Called only to make sure the host facts have been fetched; its result is not used.
    getOs();
    FactsState& s = state();
    Platform::MutexLock lock(s.hostMutex);
    return s.arch;
}

std::string SystemInfo::findConfigurationDir(const std::string& startDirectory) {
    std::string directory = startDirectory;
    // The trailing separator lets the candidate names be appended directly, and each level checks
    // "Configuration" before "etc".
    FileUtils::appendSeparator(directory);
    while (!directory.empty()) {
        std::string candidate = directory + "Configuration";
        if (isDirectory(candidate)) return candidate;
        candidate = directory + "etc";
        if (FileOps::exists(candidate + "/server.conf")) return candidate;
        const std::string parent = FileUtils::getParentDirectory(directory);
        // The walk stops at the root, where the parent equals the directory, or when no parent is
        // left.
        if (parent == directory) break;
        directory = parent;
    }
    return "";
}

void SystemInfo::resetForTesting(const std::string& programPath) {
    FactsState& s = state();
    {
        // The facts and the flag are cleared under the fill mutex, so a concurrent initialise
        // either finishes before the reset or fills afresh after it.
        Platform::MutexLock lock(s.mutex);
        s.facts = Facts();
        s.programPathForTesting = programPath;
        s.filled.store(false, std::memory_order_release);
    }
    {
        Platform::MutexLock lock(s.hostMutex);
        s.hostFactsKnown = false;
    }
    forgetResourceKeysForTesting();
}

}  // namespace Ulmaro
