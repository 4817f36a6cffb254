#pragma once

#include <cstdint>
#include <string>

#include "common/DateTime.h"

namespace Ulmaro {

// Something that runs beside the calling thread: a function on a thread of
// its own or a program in a child process. Status values and exit-code
// results are shared by everyone who watches one.
class JobInstance {
public:
    // Results of getStatus.
    static constexpr int32_t STATUS_ENDED = 11;        // ended by itself; its exit code can be read
    static constexpr int32_t STATUS_TERMINATED = 12;   // ended by force through stop
    static constexpr int32_t STATUS_STOPPED = 13;      // ended within the time-out after a stop message
    static constexpr int32_t STATUS_NOT_STARTED = 14;  // not started, or no valid handle
    static constexpr int32_t STATUS_RUNNING = 17;
    static constexpr int32_t STATUS_UNREADABLE = 24;   // attached process whose state could not be read
    // Results of getExitCode besides STATUS_RUNNING and STATUS_NOT_STARTED.
    static constexpr int32_t EXIT_CODE_READ = 25;
    // Plus the system's error number when the code could not be read.
    static constexpr int32_t EXIT_CODE_ERROR_BASE = 1000;

    JobInstance();
    virtual ~JobInstance();
    JobInstance(const JobInstance&) = delete;
    JobInstance& operator=(const JobInstance&) = delete;

    virtual void execute() = 0;
    virtual int32_t suspend() = 0;
    virtual int32_t resume() = 0;
    virtual int32_t requestStop() = 0;
    virtual int32_t getStatus() = 0;
    // Writes exitCode only when the result is EXIT_CODE_READ. Never throws.
    virtual int32_t getExitCode(int32_t& exitCode) = 0;

    // The moment of construction until a scheduler sets a time-out; an
    // instance past its deadline is stopped by whoever set it.
    DateTime deadline;
    bool hasDeadline = false;

protected:
    // The extra text of a JobException for a failed system call.
    static std::string systemErrorText(int error);
};

}  // namespace Ulmaro
