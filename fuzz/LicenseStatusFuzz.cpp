// Feeds arbitrary bytes, as a client's licence-status file would begin, to
// the header parser and to the filing of the file under its product and
// time. A header judged safe names two plain path components; whatever the
// header says, the file is either filed at licensestatus/<product>/<time> or
// stays where it was received, and nothing outside the licence-status
// directory is touched.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "FuzzSupport.h"
#include "server/DataReception.h"
#include "server/LicenseStatusHeader.h"

namespace fs = std::filesystem;

namespace {

struct Setting {
    Setting() {
        Ulmaro::Platform::installClock(&clock);
        Ulmaro::Platform::installFileSystem(&files);
        root = UlmaroFuzz::scratchDirectory();
        statusDirectory = root + "/licensestatus/";
        fs::create_directories(statusDirectory);
        fs::create_directories(root + "/bin");
        std::ofstream(root + "/bin/do_load.bat") << kSentinel;
    }

    static constexpr const char* kSentinel = "the batch file";
    UlmaroFuzz::InstantClock clock;
    UlmaroFuzz::UnsyncedFileSystem files;
    std::string root;
    std::string statusDirectory;
    const Ulmaro::DataReception reception{UlmaroFuzz::quietLogging(0).log,
                                          Ulmaro::Platform::PlatformServices::process()};
};

// Checked here without the server's own helpers.
bool isPlainComponent(const std::string& value) {
    if (value.empty() || value.size() > Ulmaro::LicenseStatusHeader::kMaxValueLength) return false;
    if (value == "." || value == "..") return false;
    for (const char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '/' || c == '\\' || byte < 0x20 || byte == 0x7F) return false;
    }
    return true;
}

// The root holds only what the setting made: the bin directory with its
// unchanged file, and the licence-status directory.
void checkNothingOutside(const Setting& s) {
    size_t entries = 0;
    for (const auto& entry : fs::directory_iterator(s.root)) {
        ++entries;
        const std::string name = entry.path().filename().string();
        if (name != "bin" && name != "licensestatus") std::abort();
    }
    if (entries != 2) std::abort();
    size_t binEntries = 0;
    for (const auto& entry : fs::directory_iterator(s.root + "/bin")) {
        ++binEntries;
        if (entry.path().filename() != "do_load.bat") std::abort();
    }
    if (binEntries != 1) std::abort();
    std::ifstream in(s.root + "/bin/do_load.bat");
    const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (content != Setting::kSentinel) std::abort();
}

}  // namespace

int UlmaroFuzz::fuzzInput(const uint8_t* data, size_t size) {
    Setting& s = UlmaroFuzz::lasting<Setting>();
    const std::string text(reinterpret_cast<const char*>(data), size);

    // As the filing reads it: the file's first part only.
    Ulmaro::LicenseStatusHeader header;
    header.parse(text.substr(0, Ulmaro::LicenseStatusHeader::kMaxHeaderBytes));
    const Ulmaro::Status checked = header.checkSafe();
    const bool safe = checked.ok();
    if (safe == !checked.message().empty()) std::abort();
    if (safe && (!isPlainComponent(header.getProduct()) || !isPlainComponent(header.getTime()))) std::abort();

    const std::string received = s.statusDirectory + "status-1-1-1.ls";
    UlmaroFuzz::writeInput(received, data, size);
    const bool moved = s.reception.moveLicenseStatusFile(received);
    if (moved) {
        if (!safe || fs::exists(received)) std::abort();
        const fs::path filed = fs::path(s.statusDirectory) / header.getProduct() / header.getTime();
        if (!fs::is_regular_file(filed) || fs::file_size(filed) != size) std::abort();
    } else if (!fs::exists(received)) {
        std::abort();
    }
    checkNothingOutside(s);
    UlmaroFuzz::clearDirectory(s.statusDirectory);
    return 0;
}
