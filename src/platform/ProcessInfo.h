#pragma once

#include <cstdint>
#include <string>

namespace Ulmaro::Platform {

// The start time of a process (clock ticks after boot, field 22 of
// /proc/<pid>/stat). Together with the id it names one process for good,
// since an id is reused only by a process started later. False when the
// process does not exist or its record cannot be read.
bool readProcessStartTime(int32_t processId, uint64_t& startTime);

// The path of the running program (/proc/self/exe). False when it cannot be read.
bool readProgramPath(std::string& path);

// Whether the standard output is a terminal.
bool isStandardOutputTerminal();

// A descriptor naming one process for as long as it is open (pidfd_open,
// close-on-exec); -1 with errno set when there is none.
int openProcessDescriptor(int32_t processId);
// Sends a signal through such a descriptor. 0, or the error number.
int signalProcessDescriptor(int descriptor, int signal);

}  // namespace Ulmaro::Platform

namespace Ulmaro::Platform {

// Ends the process at once with the code, after flushing the standard
// streams: no static destructor runs, so threads left over never race them.
[[noreturn]] void endProcess(int exitCode);

}  // namespace Ulmaro::Platform
