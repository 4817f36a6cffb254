/*
 * Runs a program to its end, optionally collecting its standard output through a close-on-exec
 * pipe, then polls the child for its exit code every kExitPollMs milliseconds on the current
 * clock.
 */
#include "platform/ProgramRun.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "platform/ChildProcess.h"
#include "platform/Clock.h"

namespace Ulmaro::Platform {

namespace {

constexpr uint32_t kExitPollMs = 10;

int readAll(int fd, std::string& output) {
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        // read gives 0 only once every write end is closed, so the loop lasts until the child, and
        // anything it passed the pipe to, closes its output.
        if (n == 0) return 0;
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        output.append(buffer, static_cast<size_t>(n));
    }
}

int waitForExit(const ChildProcess& child, int32_t& exitCode) {
    for (;;) {
        bool running = true;
        if (int error = child.readExitCode(running, exitCode); error != 0) return error;
        if (!running) return 0;
        currentClock().sleepMilliseconds(kExitPollMs);
    }
}

}  // namespace

int runProgram(const std::vector<std::string>& arguments, int32_t& exitCode, std::string* output) {
    ChildProcess child;
    if (output == nullptr) {
        if (int error = ChildProcess::spawn(arguments, false, child); error != 0) return error;
        return waitForExit(child, exitCode);
    }
    int pipeEnds[2];
    if (::pipe2(pipeEnds, O_CLOEXEC) != 0) return errno;
    const int spawnError = ChildProcess::spawn(arguments, false, child, pipeEnds[1]);
    ::close(pipeEnds[1]);
    int error = spawnError;
    if (error == 0) error = readAll(pipeEnds[0], *output);
    ::close(pipeEnds[0]);
    // When spawning failed, nothing was read and no child is waited for.
    if (spawnError != 0) return spawnError;
    const int waitError = waitForExit(child, exitCode);
    // A read error takes precedence over a wait error, but the child is still waited for first.
    return error != 0 ? error : waitError;
}

}  // namespace Ulmaro::Platform
