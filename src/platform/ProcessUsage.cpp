/*
 * Fills a ProcessUsage from the kernel's records of this process. readSelf takes the descriptor
 * limit, counts /proc/self/fd, reads /proc/self/stat and /proc/stat, and hands those texts to
 * parseBootTime and parseStat, which can also be fed fixed text. parseStat splits the stat line
 * after the command name and converts ticks and pages using the clock rate and the page size.
 */
#include "platform/ProcessUsage.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "platform/FileSystem.h"

namespace Ulmaro::Platform {

namespace {

// The fields after the command name, which may hold blanks and parentheses:
// the first of them is the state (field 3).
bool fieldsAfterName(const std::string& line, std::vector<std::string>& fields) {
    const size_t close = line.rfind(')');
    if (close == std::string::npos) return false;
    size_t position = close + 1;
    while (position < line.size()) {
        while (position < line.size() && (line[position] == ' ' || line[position] == '\n')) ++position;
        const size_t end = line.find_first_of(" \n", position);
        // When the line ends in blanks, position reaches the end here, so no empty field is
        // pushed.
        if (position < line.size()) fields.push_back(line.substr(position, end - position));
        // A field that runs to the end of the line gives npos, which ends the loop.
        position = end == std::string::npos ? line.size() : end;
    }
    return true;
}

bool readNumber(const std::string& text, unsigned long long& value) {
    // strtoull accepts leading blanks and a minus sign, which would wrap "-1" to a huge value, so
    // the first character must be a digit.
    if (text.empty() || text[0] < '0' || text[0] > '9') return false;
    char* end = nullptr;
    errno = 0;
    value = std::strtoull(text.c_str(), &end, 10);
    // The whole text must be digits: "12ab" fails on *end, and a value too large for the type
    // fails on ERANGE.
    return errno == 0 && *end == '\0';
}

// Entries of /proc/self/fd less ".", ".." and the one the count itself holds.
bool countOpenDescriptors(uint64_t& count) {
    DIR* directory = ::opendir("/proc/self/fd");
    if (directory == nullptr) return false;
    uint64_t entries = 0;
    while (const dirent* entry = ::readdir(directory)) {
        if (entry->d_name[0] != '.') ++entries;
    }
    ::closedir(directory);
    // For example, stdin, stdout, stderr and the directory give 4 entries and a count of 3.
    count = entries > 0 ? entries - 1 : 0;
    return true;
}

}  // namespace

bool ProcessUsage::parseStat(const std::string& line, int64_t ticksPerSecond, uint64_t pageBytes,
                             int64_t bootSeconds, ProcessUsage& usage) {
    std::vector<std::string> fields;
    // Field 24 is the last one read, at fields[21], so 22 fields are needed; a tick rate of zero
    // or less would make the divisions below meaningless.
    if (ticksPerSecond <= 0 || !fieldsAfterName(line, fields) || fields.size() < 22) return false;
    // fields[0] is field 3 of the line.
    const auto field = [&fields](int number, unsigned long long& value) {
        // Field 14 maps to fields[11].
        return readNumber(fields[static_cast<size_t>(number - 3)], value);
    };
    unsigned long long user = 0, system = 0, threads = 0, start = 0, virtualSize = 0, residentPages = 0;
    if (!field(14, user) || !field(15, system) || !field(20, threads) || !field(22, start) ||
        !field(23, virtualSize) || !field(24, residentPages)) {
        return false;
    }
    const double ticks = static_cast<double>(ticksPerSecond);
    usage.cpuSeconds = static_cast<double>(user + system) / ticks;
    usage.threads = threads;
    // The start is in ticks after boot: with bootSeconds 1000, a start of 250 and 100 ticks per
    // second, the result is 1002.5.
    usage.startTimeSeconds = static_cast<double>(bootSeconds) + static_cast<double>(start) / ticks;
    usage.virtualBytes = virtualSize;
    // Field 24 counts pages, while field 23 is already in bytes: 1000 pages of 4096 bytes give
    // 4096000 bytes.
    usage.residentBytes = residentPages * pageBytes;
    return true;
}

bool ProcessUsage::parseBootTime(const std::string& text, int64_t& bootSeconds) {
    size_t position = 0;
    while (position < text.size()) {
        const size_t end = text.find('\n', position);
        const std::string line = text.substr(position, end == std::string::npos ? std::string::npos : end - position);
        unsigned long long value = 0;
        // Only a line that begins with "btime " counts, and readNumber rejects anything after the
        // number.
        if (line.compare(0, 6, "btime ") == 0 && readNumber(line.substr(6), value)) {
            bootSeconds = static_cast<int64_t>(value);
            return true;
        }
        // The last line may have no newline; it has been examined at this point, so the loop
        // stops.
        if (end == std::string::npos) break;
        position = end + 1;
    }
    return false;
}

bool ProcessUsage::readSelf(ProcessUsage& usage) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        // RLIM_INFINITY is reported as UINT64_MAX; when getrlimit fails, the field keeps what it
        // held.
        usage.maxDescriptors = limit.rlim_cur == RLIM_INFINITY ? UINT64_MAX : limit.rlim_cur;
    }
    // A failure here returns with only maxDescriptors filled in.
    if (!countOpenDescriptors(usage.openDescriptors)) return false;
    std::string stat;
    std::string system;
    int64_t bootSeconds = 0;
    if (readWholeFile("/proc/self/stat", stat) != 0 || readWholeFile("/proc/stat", system) != 0 ||
        !parseBootTime(system, bootSeconds)) {
        return false;
    }
    const long ticks = ::sysconf(_SC_CLK_TCK);
    const long page = ::sysconf(_SC_PAGESIZE);
    // sysconf gives -1 on failure: a page size of zero or less falls back to 4096, and a bad tick
    // rate makes parseStat return false.
    return parseStat(stat, ticks, page > 0 ? static_cast<uint64_t>(page) : 4096, bootSeconds, usage);
}

}  // namespace Ulmaro::Platform
