// Feeds arbitrary bytes to the small readers of texts that an operator or
// the environment hands the server, one chosen by the first byte: the zone
// of ULMARO_TZ and the dates read beside it, the command line, the names of
// "metrics.pages" and the address of "metrics.listen", the port, TLS
// version, time span and byte size of a setting, and a lock file another
// process left. None may crash or hang; each one that refuses says why, and
// what each one takes is what its reference says it takes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "common/DateTime.h"
#include "common/DateTimeFields.h"
#include "common/LockFile.h"
#include "common/StringUtils.h"
#include "common/TimeException.h"
#include "common/TimeSpan.h"
#include "common/TimeZoneRule.h"
#include "network/NetworkSettings.h"
#include "platform/Network.h"
#include "server/MetricsEndpoint.h"
#include "server/ProgramOptions.h"
#include "server/TlsSettingsReader.h"

namespace fs = std::filesystem;

namespace {

// ULMARO_TZ, and the zone at a few instants of several years.
void zone(const std::string& text) {
    Ulmaro::TimeZoneRule rule;
    rule.parse(text);
    const std::string written = rule.toString();
    for (const int32_t seconds : {0, 1000000000, 1700000000, 2147483647}) {
        const Ulmaro::DateTime instant(seconds);
        rule.getOffsetAt(instant);
        rule.getDaylightState(instant);
        rule.offsetText(instant, true);
    }
    for (const int32_t year : {1970, 2024, 2037}) {
        rule.getDaylightStart(year);
        rule.getDaylightEnd(year);
    }
    Ulmaro::DateTimeFields fields;
    fields.rule = rule;
    fields.toLocal();
    // What it writes reads back as the same zone.
    Ulmaro::TimeZoneRule again;
    again.parse(written);
    if (again.toString() != written) std::abort();
}

// A date as a header or a resource value gives it.
void date(const std::string& text) {
    Ulmaro::DateTimeFields fields;
    std::optional<int32_t> offset;
    fields.parse(text, &offset);
    fields.dateText(true);
    fields.timeText(false);
    const Ulmaro::DateTime instant(text);
    instant.getSeconds();
}

// The command line: arguments separated by NUL bytes.
void commandLine(const std::string& text) {
    std::vector<std::string> words{"ulmaro-server"};
    for (size_t start = 0; start <= text.size() && words.size() < 64;) {
        const size_t end = std::min(text.find('\0', start), text.size());
        words.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    std::vector<const char*> argv;
    for (const std::string& word : words) argv.push_back(word.c_str());
    argv.push_back(nullptr);
    const Ulmaro::ProgramOptions options = Ulmaro::ProgramOptions::parse(static_cast<int>(words.size()), argv.data());
    if ((options.command == Ulmaro::ProgramOptions::Command::UsageError) == options.error.empty()) std::abort();
}

void metricsSettings(const std::string& text) {
    std::vector<std::string> pages;
    std::string reason;
    if (Ulmaro::MetricsEndpoint::parsePages(text, pages, reason)) {
        for (const std::string& page : pages) {
            if (page != "clients" && page != "connections") std::abort();
        }
    } else if (reason.empty()) {
        std::abort();
    }
    uint32_t address = 0;
    uint16_t port = 7;
    reason.clear();
    if (Ulmaro::MetricsEndpoint::parseListen(text, address, port, reason)) {
        if (text.find(':') == std::string::npos) std::abort();
    } else if (reason.empty()) {
        std::abort();
    }
}

void settingValues(const std::string& text) {
    uint16_t port = 0;
    // Decimal digits of a number from 1 to 65535 (leading zeros read as such).
    if (Ulmaro::NetworkSettings::parsePort(text, port) &&
        (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos ||
         std::stoul(text) != port || port == 0)) {
        std::abort();
    }
    Ulmaro::Platform::TlsVersion version;
    if (Ulmaro::TlsSettingsReader::parseVersion(text, version) && text != "1.2" && text != "1.3") std::abort();
    try {
        Ulmaro::TimeSpan::parse(text);
    } catch (const Ulmaro::TimeException&) {
        // How a span that does not read is refused.
    }
    uint64_t bytes = 0;
    Ulmaro::parseByteSize(text, bytes);
}

// A lock file as another process (or a crash) left it: it is read, the lock
// is taken or not, and an own lock leaves nothing once given up.
void lockFile(const std::string& directory, const uint8_t* data, size_t size) {
    const std::string target = directory + "/target.dat";
    UlmaroFuzz::writeInput(Ulmaro::LockFile::lockPathOf(target), data, size);
    {
        Ulmaro::LockFile lock(target);
        if (lock.lock(Ulmaro::TimeSpan(0, 0, 1, 0), false)) {
            if (!lock.unlock() || fs::exists(Ulmaro::LockFile::lockPathOf(target))) std::abort();
        }
    }
    UlmaroFuzz::clearDirectory(directory);
}

}  // namespace

int UlmaroFuzz::fuzzInput(const uint8_t* data, size_t size) {
    static const std::string directory = [] {
        const std::string made = UlmaroFuzz::scratchDirectory() + "/locks";
        fs::create_directories(made);
        return made;
    }();
    if (size == 0) return 0;
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 6) {
        case 0: zone(text); break;
        case 1: date(text); break;
        case 2: commandLine(text); break;
        case 3: metricsSettings(text); break;
        case 4: settingValues(text); break;
        default: lockFile(directory, data + 1, size - 1); break;
    }
    return 0;
}
