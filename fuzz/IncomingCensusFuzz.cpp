// Feeds arbitrary bytes, as what lies in an incoming directory, to the
// census of stored files: each line names an entry, its first byte saying
// what it is (a file, an empty file, a directory with a file inside, a link
// to a file, a link to nowhere). The scan never crashes, counts exactly the
// regular files named "*.in" or "*.in.gz" directly inside, and never dates
// the oldest of them after the scan.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "store/IncomingCensus.h"

namespace fs = std::filesystem;

namespace {

constexpr size_t kMostEntries = 32;

struct Setting {
    Setting() {
        directory = UlmaroFuzz::scratchDirectory() + "/incoming";
        fs::create_directories(directory);
        // What the links to a file lead to, outside the directory.
        target = UlmaroFuzz::scratchDirectory() + "/census-target.in";
        std::ofstream(target) << "data";
    }

    std::string directory;
    std::string target;
    Ulmaro::IncomingCensus census{[this] { return std::vector<std::string>{directory, directory + "/none"}; },
                                  Ulmaro::Platform::PlatformServices::process()};
};

// A name the file system takes as one entry of the directory.
bool usable(const std::string& name) {
    return !name.empty() && name.size() <= 255 && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

}  // namespace

int UlmaroFuzz::fuzzInput(const uint8_t* data, size_t size) {
    Setting& s = UlmaroFuzz::lasting<Setting>();
    UlmaroFuzz::clearDirectory(s.directory);
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::set<std::string> stored;
    std::set<std::string> made;
    for (size_t start = 0; start < text.size() && made.size() < kMostEntries;) {
        const size_t end = std::min(text.find('\n', start), text.size());
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        if (line.empty()) continue;
        const std::string name = line.substr(1);
        if (!usable(name) || !made.insert(name).second) continue;
        const std::string path = s.directory + "/" + name;
        switch (static_cast<uint8_t>(line[0]) % 5) {
            case 0: std::ofstream(path) << "data"; break;
            case 1: std::ofstream{path}; break;
            case 2:
                fs::create_directory(path);
                std::ofstream(path + "/inner.in") << "data";
                break;
            case 3:
                if (::symlink(s.target.c_str(), path.c_str()) != 0) std::abort();
                break;
            default:
                if (::symlink("/nonexistent/target.in", path.c_str()) != 0) std::abort();
                break;
        }
    }
    for (const std::string& name : made) {
        struct stat info;
        if (::lstat((s.directory + "/" + name).c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
            Ulmaro::IncomingCensus::isStoredFile(name)) {
            stored.insert(name);
        }
        // Our own reading of the rule.
        const bool named = (name.size() > 3 && name.compare(name.size() - 3, 3, ".in") == 0) ||
                           (name.size() > 6 && name.compare(name.size() - 6, 6, ".in.gz") == 0);
        if (Ulmaro::IncomingCensus::isStoredFile(name) != named) std::abort();
    }
    s.census.scanNow();
    const std::vector<Ulmaro::IncomingCensus::Count> counts = s.census.counts();
    if (counts.size() != 1 || counts[0].files != stored.size()) std::abort();
    if (counts[0].oldestSeconds > std::time(nullptr) + 1 || (stored.empty() != (counts[0].oldestSeconds == 0))) {
        std::abort();
    }
    s.census.fileSamples();
    s.census.oldestAgeSamples();
    return 0;
}
