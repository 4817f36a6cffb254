#pragma once

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>

namespace UlmaroTest {

// Polls the condition until it holds or the time (real) runs out. The bound
// is generous, for a loaded machine: waiting costs only what the condition
// takes to come true. A condition that costs the code it watches (listing
// a server's directories) is polled less often: give it a longer step.
bool eventually(const std::function<bool()>& condition, int32_t milliseconds = 30000, int32_t stepMilliseconds = 1);

// Open descriptors of this process.
int32_t countOpenDescriptors();
// Open process descriptors (pidfd) of this process.
int32_t countProcessDescriptors();
// Whether a child of this process has ended and is not reaped (left as it is).
bool hasZombieChild();
// The state letter of a process ('R', 'S', 'T', 'Z', ...), 0 when it does not exist.
char processState(int32_t processId);
// Gone or only a zombie (an orphan waits for a reaper that may be slow).
bool isProcessGone(int32_t processId);
// A number field of /proc/<pid>/status ("Threads", "VmRSS" in KiB); -1 when
// it cannot be read. Inline, for the benchmarks as well.
inline int64_t processStatusField(int32_t processId, const std::string& name) {
    std::ifstream status("/proc/" + std::to_string(processId) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(name + ":", 0) == 0) return std::strtoll(line.c_str() + name.size() + 1, nullptr, 10);
    }
    return -1;
}
// Reads a decimal number from a file written by a fixture script; 0 when absent.
int32_t readNumberFile(const std::string& path);

}  // namespace UlmaroTest
