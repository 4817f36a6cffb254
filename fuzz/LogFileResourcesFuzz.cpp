// Feeds arbitrary bytes, as the two resource values a log file agent keeps
// ("coreLogOpened", the start of the current file, and "coreLogCounter",
// the counter of rotated files, one per line), to an agent that finds its
// file there and rotates it. Whatever the values say, the rotated file and
// the new one lie in the log directory, nothing is written elsewhere, and
// the counter stored afterwards is a number.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "FuzzSupport.h"
#include "common/Resources.h"
#include "logger/LoggerAgentFile.h"

namespace fs = std::filesystem;

namespace {

struct Setting {
    Setting() {
        root = UlmaroFuzz::scratchDirectory() + "/logfiles";
        logs = root + "/logs";
        const std::string registry = UlmaroFuzz::scratchDirectory() + "/registry";
        fs::create_directories(registry);
        ::setenv("ULMARO_REGISTRY", registry.c_str(), 1);
        ::unsetenv("ULMARO_ENV");
        ::unsetenv("coreLogOpened");
        ::unsetenv("coreLogCounter");
        Ulmaro::LoggerAgentFile::setRotationScheme(Ulmaro::LoggerAgentFile::ROTATE_INIT);
    }

    std::string root;
    std::string logs;
};

bool isDecimal(const std::string& text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

}  // namespace

int UlmaroFuzz::fuzzInput(const uint8_t* data, size_t size) {
    Setting& s = UlmaroFuzz::lasting<Setting>();
    const std::string text(reinterpret_cast<const char*>(data), size);
    const size_t line = text.find('\n');
    if (Ulmaro::setResource("coreLogOpened", text.substr(0, line)) != 0 ||
        Ulmaro::setResource("coreLogCounter", line == std::string::npos ? "" : text.substr(line + 1)) != 0) {
        return 0;
    }
    fs::remove_all(s.root);
    fs::create_directories(s.logs);
    // A name of its own each time: the rotation at the first opening comes once per name and process.
    static uint64_t inputs = 0;
    const std::string path = s.logs + "/server" + std::to_string(++inputs) + ".log";
    std::ofstream(path) << "the file before\n";
    {
        Ulmaro::LoggerAgentFile agent;
        if (!agent.setTarget(path)) std::abort();
        agent.write("a line");
    }
    // Only the log directory in the root, and only files in it.
    for (const auto& entry : fs::directory_iterator(s.root)) {
        if (entry.path() != s.logs) std::abort();
    }
    size_t files = 0;
    for (const auto& entry : fs::directory_iterator(s.logs)) {
        if (!entry.is_regular_file()) std::abort();
        ++files;
    }
    if (files != 2) std::abort();
    std::string counter;
    if (Ulmaro::getResource("coreLogCounter", counter) != 0 || !isDecimal(counter)) std::abort();
    return 0;
}
