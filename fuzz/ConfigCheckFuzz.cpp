// Feeds arbitrary bytes, as server.conf and (after a form feed) its
// job-definitions file, to the configuration check: it never crashes or
// hangs, and each finding names one of the two files, a line within it,
// and what is wrong.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "logger/ConfReader.h"
#include "server/ConfigCheck.h"

namespace {

using Ulmaro::ConfigCheck;

constexpr const char* kConfPath = "server.conf";
constexpr const char* kJobsPath = "server.jobs";

int32_t linesOf(const std::string& text) {
    return static_cast<int32_t>(std::count(text.begin(), text.end(), '\n')) + 1;
}

}  // namespace

int UlmaroFuzz::fuzzInput(const uint8_t* data, size_t size) {
    Ulmaro::ConfReader& reader = UlmaroFuzz::quietReader();
    const std::string input(reinterpret_cast<const char*>(data), size);
    const size_t split = input.find('\f');
    const std::string conf = input.substr(0, split);
    ConfigCheck::JobDefinitionsText jobs;
    if (split != std::string::npos) {
        jobs.path = kJobsPath;
        jobs.read = true;
        jobs.text = input.substr(split + 1);
    }
    reader.buildTreeFromText(kConfPath, conf);

    const std::vector<ConfigCheck::Finding> findings = ConfigCheck::check(reader, jobs, false);
    for (const ConfigCheck::Finding& finding : findings) {
        const bool inConf = finding.file == kConfPath;
        if ((!inConf && finding.file != kJobsPath) || finding.text.empty() || finding.line < 0 ||
            finding.line > linesOf(inConf ? conf : jobs.text)) {
            std::abort();
        }
    }
    return 0;
}
