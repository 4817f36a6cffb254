// Feeds arbitrary bytes, as "dist_config_file.json", to the dist filter and
// chooses the file for each configured dist file, for a client with and
// without a client-info record. Reading never crashes; the file chosen is
// either the configured one or a file of the distribution directory itself,
// never a name that leads elsewhere.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "logger/ConfReader.h"
#include "server/DistFilter.h"
#include "server/DistInfo.h"

namespace fs = std::filesystem;

namespace {

struct Setting {
    Setting() {
        directory = UlmaroFuzz::scratchDirectory() + "/";
        fs::create_directories(directory + Ulmaro::DistFilter::kDistDirectory);
        for (const char* name : {"agent.cfg", "agent-linux.cfg", "x"}) {
            std::ofstream(directory + Ulmaro::DistFilter::kDistDirectory + name) << name;
        }
        // A directory of the distribution is no file to send.
        fs::create_directories(directory + Ulmaro::DistFilter::kDistDirectory + "sub");
        std::ofstream(directory + "secret.txt") << "not for clients";

        client.hostname = "pc01";
        client.peerHost = "pc01.corp.example";
        client.ip = "10.1.2.3";
        client.peerAddress = "10.1.2.3";
        client.os = "Linux 6.1 x86_64 Debian GNU/Linux 12 (bookworm)";
        client.arch = "x86_64";
        client.version = "9.2.1.4711";
    }

    std::string directory;
    Ulmaro::ClientInfo client;
    // Without a configuration: no host names are replaced.
    const Ulmaro::DistFilter filter{UlmaroFuzz::quietLogging(0).log, {}};
};

void checkChoice(const Setting& s, const std::string& configured, const std::string& chosen) {
    if (chosen == configured) return;
    const std::string prefix = Ulmaro::DistFilter::kDistDirectory;
    if (chosen.compare(0, prefix.size(), prefix) != 0) std::abort();
    const std::string name = chosen.substr(prefix.size());
    if (name.empty() || name == "." || name == ".." || name.find_first_of("/\\") != std::string::npos) std::abort();
    if (!fs::is_regular_file(s.directory + chosen)) std::abort();
}

}  // namespace

int UlmaroFuzz::fuzzInput(const uint8_t* data, size_t size) {
    Setting& s = UlmaroFuzz::lasting<Setting>();
    Ulmaro::LoggerUnit::setDebugLevel(size % 2 == 1 ? 5 : 0);
    UlmaroFuzz::writeInput(s.directory + Ulmaro::DistFilter::kConfigFileName, data, size);
    const Ulmaro::DistInfo read = s.filter.getDistInfo(s.directory);
    if (read.filteringEnabled == read.filterMap.empty()) std::abort();

    std::vector<std::string> configured{"agent.cfg", "none"};
    for (const auto& entry : read.filterMap) configured.push_back(entry.first);
    for (const bool withRecord : {false, true}) {
        Ulmaro::DistInfo d = read;
        s.filter.prepareHost(d, "10.1.2.3 (PC01.corp.example)");
        if (withRecord) {
            d.clientInfo = s.client;
            d.clientInfoFound = true;
        }
        for (const std::string& name : configured) checkChoice(s, name, s.filter.chooseFile(d, name));
    }
    return 0;
}
