/*
 * Helpers that let tests observe this process and others through /proc and waitid. They cover
 * polling for a condition, counting descriptors, spotting unreaped children and reading a
 * process's state letter. A failure to read comes back as a plain value: -1, 0 or false.
 */
#include "support/ProcessProbe.h"

#include <chrono>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace UlmaroTest {

// The condition is tried before the deadline is checked, so it runs at least once even with zero
// time, and once more after the last sleep.
bool eventually(const std::function<bool()>& condition, int32_t milliseconds, int32_t stepMilliseconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    for (;;) {
        if (condition()) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(stepMilliseconds));
    }
}

int32_t countOpenDescriptors() {
    DIR* directory = ::opendir("/proc/self/fd");
    if (directory == nullptr) return -1;
    int32_t count = 0;
    while (dirent* entry = ::readdir(directory)) {
        // Leaves out "." and "..".
        if (entry->d_name[0] != '.') ++count;
    }
    ::closedir(directory);
    // Not the one that read the directory.
    return count - 1;
}

int32_t countProcessDescriptors() {
    DIR* directory = ::opendir("/proc/self/fd");
    if (directory == nullptr) return -1;
    int32_t count = 0;
    while (dirent* entry = ::readdir(directory)) {
        // "." and ".." are directories, so readlink fails on them and they are not counted. The
        // descriptor opendir holds is not a pidfd, so nothing is subtracted here.
        char target[64];
        const std::string link = std::string("/proc/self/fd/") + entry->d_name;
        const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
        if (n > 0 && std::string(target, static_cast<size_t>(n)) == "anon_inode:[pidfd]") ++count;
    }
    ::closedir(directory);
    return count;
}

bool hasZombieChild() {
    siginfo_t info{};
    // WNOWAIT leaves the child waitable. With WNOHANG, si_pid stays 0 when no child has ended yet.
    // An error, such as having no children, gives false.
    if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0) return false;
    return info.si_pid != 0;
}

char processState(int32_t processId) {
    // Plain reads: the record of a process being reaped fails with ESRCH.
    const std::string path = "/proc/" + std::to_string(processId) + "/stat";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char buffer[1024];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    ::close(fd);
    if (n <= 0) return 0;
    const std::string text(buffer, static_cast<size_t>(n));
    // The command name in parentheses may itself hold ')' or spaces, so the last ')' is used: in
    // "42 (a) b) S 1", the state 'S' sits two characters after it.
    const size_t close = text.rfind(')');
    if (close == std::string::npos || close + 2 >= text.size()) return 0;
    return text[close + 2];
}

bool isProcessGone(int32_t processId) {
    const char state = processState(processId);
    return state == 0 || state == 'Z' || state == 'X';
}

int32_t readNumberFile(const std::string& path) {
    std::ifstream in(path);
    // A missing file or a text that is not a number leaves 0.
    int32_t value = 0;
    in >> value;
    return value;
}

}  // namespace UlmaroTest
