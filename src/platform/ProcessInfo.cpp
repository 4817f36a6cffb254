#include "platform/ProcessInfo.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/FileSystem.h"

namespace Ulmaro::Platform {

bool readProcessStartTime(int32_t processId, uint64_t& startTime) {
    if (processId <= 0) return false;
    std::string stat;
    if (readWholeFile("/proc/" + std::to_string(processId) + "/stat", stat) != 0 || stat.empty()) return false;
    // The command name may hold blanks and parentheses; fields go on after the last ')'.
    size_t position = stat.rfind(')');
    if (position == std::string::npos) return false;
    // Field 3 (the state) follows; the start time is field 22.
    for (int field = 2; field < 22; ++field) {
        position = stat.find(' ', position + 1);
        if (position == std::string::npos) return false;
    }
    const char* begin = stat.c_str() + position + 1;
    char* end = nullptr;
    errno = 0;
    const unsigned long long value = std::strtoull(begin, &end, 10);
    if (end == begin || errno != 0) return false;
    startTime = value;
    return true;
}

bool readProgramPath(std::string& path) {
    std::string buffer(256, '\0');
    for (;;) {
        const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (n < 0) return false;
        if (static_cast<size_t>(n) < buffer.size()) {
            buffer.resize(static_cast<size_t>(n));
            path.swap(buffer);
            return true;
        }
        buffer.resize(buffer.size() * 2);
    }
}

bool isStandardOutputTerminal() { return ::isatty(STDOUT_FILENO) == 1; }

// Called directly: the C library's wrappers are missing or unusable from C++
// on some systems.
int openProcessDescriptor(int32_t processId) {
    return static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(processId), 0U));
}

int signalProcessDescriptor(int descriptor, int signal) {
    return ::syscall(SYS_pidfd_send_signal, descriptor, signal, nullptr, 0U) == 0 ? 0 : errno;
}

}  // namespace Ulmaro::Platform

namespace Ulmaro::Platform {

void endProcess(int exitCode) {
    std::fflush(nullptr);
    std::_Exit(exitCode);
}

}  // namespace Ulmaro::Platform
