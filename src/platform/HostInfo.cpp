/*
 * Reads facts of the host: its name through gethostname, uname's fields, the assignments of an
 * os-release file, and whether systemd's run directory exists.
 */
#include "platform/HostInfo.h"

#include <climits>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "platform/FileSystem.h"

namespace Ulmaro::Platform {

namespace {

// A value as a shell would read it: quotes removed, backslash escapes undone.
std::string unquote(const std::string& raw) {
    // Only a value that opens and closes with the same quote character is unquoted; anything else
    // comes back unchanged.
    if (raw.size() < 2 || (raw.front() != '"' && raw.front() != '\'') || raw.back() != raw.front()) return raw;
    const char quote = raw.front();
    std::string value;
    for (size_t i = 1; i + 1 < raw.size(); ++i) {
        // Inside double quotes a backslash is dropped and the character after it is kept as is. A
        // backslash just before the closing quote stays, and single quotes keep every backslash.
        if (quote == '"' && raw[i] == '\\' && i + 2 < raw.size()) ++i;
        value.push_back(raw[i]);
    }
    return value;
}

}  // namespace

bool readHostName(std::string& name) {
    char buffer[HOST_NAME_MAX + 1] = {};
    // The length passed is one byte short of the buffer, so the zeroed last byte still ends a
    // truncated name.
    if (::gethostname(buffer, sizeof buffer - 1) != 0) return false;
    name = buffer;
    return true;
}

bool readMachineName(MachineName& name) {
    struct utsname facts {};
    if (::uname(&facts) != 0) return false;
    name.system = facts.sysname;
    name.release = facts.release;
    name.machine = facts.machine;
    return true;
}

bool readOsRelease(const std::string& path, std::map<std::string, std::string>& fields) {
    std::string content;
    if (readWholeFile(path, content) != 0) return false;
    size_t start = 0;
    while (start < content.size()) {
        size_t end = content.find('\n', start);
        if (end == std::string::npos) end = content.size();
        std::string line = content.substr(start, end - start);
        start = end + 1;
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
        const size_t first = line.find_first_not_of(" \t");
        if (first == std::string::npos || line[first] == '#') continue;
        const size_t equals = line.find('=', first);
        // A line with no equals sign, or with an empty name, is skipped.
        if (equals == std::string::npos || equals == first) continue;
        // A name given twice keeps its last value.
        fields[line.substr(first, equals - first)] = unquote(line.substr(equals + 1));
    }
    return true;
}

bool isSystemdRunning() {
    struct stat status {};
    return ::lstat("/run/systemd/system", &status) == 0 && S_ISDIR(status.st_mode);
}

}  // namespace Ulmaro::Platform
