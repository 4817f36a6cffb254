#pragma once

#include <cstdint>
#include <string>

namespace Ulmaro::Platform {

// What the running process uses, as the kernel counts it (/proc/self and
// the descriptor limit): the figures of the "process_" metrics that every
// monitored service shows. A plain value; read it from any thread.
struct ProcessUsage {
    // User and system time together.
    double cpuSeconds = 0;
    uint64_t residentBytes = 0;
    uint64_t virtualBytes = 0;
    // Wall-clock seconds since 1970 at which the process started.
    double startTimeSeconds = 0;
    uint64_t threads = 0;
    uint64_t openDescriptors = 0;
    // The soft limit; UINT64_MAX when there is none.
    uint64_t maxDescriptors = 0;

    // Reads the figures of this process. False when /proc cannot be read;
    // the figures read before the failure stay.
    static bool readSelf(ProcessUsage& usage);

    // The figures of one /proc/<pid>/stat line: ticksPerSecond converts the
    // times, pageBytes the resident pages, bootSeconds (the "btime" of
    // /proc/stat) anchors the start. False when the line is not one.
    static bool parseStat(const std::string& line, int64_t ticksPerSecond, uint64_t pageBytes,
                          int64_t bootSeconds, ProcessUsage& usage);
    // The "btime" of a /proc/stat text; false without one.
    static bool parseBootTime(const std::string& text, int64_t& bootSeconds);
};

}  // namespace Ulmaro::Platform
