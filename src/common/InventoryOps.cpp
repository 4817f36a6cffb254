/*
 * Collects the facts a host reports about itself: an architecture name from the uname machine
 * name, a product name from os-release fields and a host name. getHostFacts fills every field,
 * using uname or "unknown" where a source fails, and returns false when any source could not be
 * read.
 */
#include "common/InventoryOps.h"

#include <map>

#include "common/StringUtils.h"
#include "platform/HostInfo.h"

namespace Ulmaro::InventoryOps {

namespace {

constexpr size_t kMaximumHostName = 63;
constexpr char kUnknown[] = "unknown";

// PRETTY_NAME comes first. Otherwise NAME is used, followed by " " and VERSION_ID when that is
// set: NAME "Foo" with VERSION_ID "2" gives "Foo 2". With no NAME the result is "".
std::string osReleaseName(const std::map<std::string, std::string>& fields) {
    const auto pretty = fields.find("PRETTY_NAME");
    if (pretty != fields.end() && !pretty->second.empty()) return pretty->second;
    const auto name = fields.find("NAME");
    if (name == fields.end() || name->second.empty()) return "";
    const auto version = fields.find("VERSION_ID");
    return version == fields.end() || version->second.empty() ? name->second : name->second + " " + version->second;
}

}  // namespace

std::string architectureOf(const std::string& machine) {
    if (machine == "x86_64" || machine == "amd64") return "amd64";
    // Matches "i386" through "i686"; "i786" falls through and is returned unchanged.
    if (machine.size() == 4 && machine[0] == 'i' && machine[1] >= '3' && machine[1] <= '6' && machine.substr(2) == "86") {
        return "i386";
    }
    if (machine == "ia64") return "ia64";
    // Prefixes fold variants together: "ppc64le" gives "powerpc".
    if (startsWith(machine, "ppc") || startsWith(machine, "powerpc")) return "powerpc";
    if (startsWith(machine, "mips")) return "mips";
    if (startsWith(machine, "alpha")) return "alpha";
    return machine.empty() ? kUnknown : machine;
}

std::string processProductName(const std::string& name) {
    std::string processed = name;
    // The word is removed before blanks become "_", so the blank that follows it is not left
    // behind as "_".
    replaceAll(processed, "Microsoft ", "");
    replaceAll(processed, " ", "_");
    toLower(processed);
    return processed;
}

std::string getProductName() {
    // The fallback file is read only when the first cannot be read. A readable file without a name
    // gives "".
    for (const char* path : {Platform::kOsReleasePath, Platform::kOsReleaseFallbackPath}) {
        std::map<std::string, std::string> fields;
        if (!Platform::readOsRelease(path, fields)) continue;
        return processProductName(osReleaseName(fields));
    }
    return "";
}

bool getHostFacts(HostFacts& facts) {
    bool complete = true;
    Platform::MachineName machine;
    const bool machineKnown = Platform::readMachineName(machine);
    facts.architecture = machineKnown ? architectureOf(machine.machine) : kUnknown;

    facts.operatingSystem = getProductName();
    if (facts.operatingSystem.empty()) {
        if (machineKnown) {
            facts.operatingSystem = machine.system + " " + machine.release;
        } else {
            facts.operatingSystem = kUnknown;
            complete = false;
        }
    }
    // A missing machine name makes the facts incomplete even when a product name was found.
    complete = complete && machineKnown;

    facts.hostName.clear();
    // A value from the environment is used as it is, without the 63-character cut.
    if (!getEnv("ulmaro_hostname", facts.hostName)) {
        if (Platform::readHostName(facts.hostName)) {
            if (facts.hostName.size() > kMaximumHostName) facts.hostName.resize(kMaximumHostName);
        } else {
            complete = false;
        }
    }
    return complete;
}

}  // namespace Ulmaro::InventoryOps
