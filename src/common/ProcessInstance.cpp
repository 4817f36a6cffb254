/*
 * Runs a program as a child process, or tracks a running process attached by id, and reports and
 * controls its state. execute spawns the child from the split command line and stores it under
 * processMutex_, and the other methods work on a copy taken through process(). status_ keeps only
 * the final results STATUS_STOPPED and STATUS_TERMINATED; otherwise getStatus asks the process
 * itself on every call. Pauses are counted in suspendCount_, so nested suspend and resume calls
 * pair up.
 */
#include "common/ProcessInstance.h"

#include <cerrno>
#include <csignal>
#include <utility>
#include <vector>

#include "common/CommandLine.h"
#include "common/JobException.h"
#include "common/Sleep.h"
#include "common/StringUtils.h"
#include "platform/ErrorText.h"
#include "platform/MutexLock.h"
#include "platform/StopShield.h"

namespace Ulmaro {

namespace {

// A 1000 ms timeout gives 10 polling rounds; a timeout under 100 ms gives none, and the check
// after the loop decides at once.
constexpr uint32_t kStopPollMilliseconds = 100;

}  // namespace

ProcessInstance::ProcessInstance(const std::string& path, const std::string& arguments, bool /*hideWindow*/,
                                 bool inheritHandles)
    : commandLine_(buildCommandLine(path, arguments)), inheritHandles_(inheritHandles) {}

ProcessInstance::ProcessInstance(uint32_t processId, uint32_t /*threadId*/, uint64_t startTime) : attached_(true) {
    Platform::ChildProcess child;
    // An id above 0x7FFFFFFF does not fit a signed process id, so it is refused as ESRCH without
    // trying to attach.
    const int error = processId > 0x7FFFFFFFu ? ESRCH
                                              : Platform::ChildProcess::attach(static_cast<int32_t>(processId),
                                                                               startTime, child);
    if (error != 0) {
        ULMARO_THROW(JobException, JobException::JB_PROCESS,
                     "Unable to access process: " + Platform::errorDescription(error));
    }
    process_ = child;
    status_.store(readStatus(child));
}

ProcessInstance::~ProcessInstance() = default;

// Returns a copy, so callers send signals and wait without holding processMutex_.
Platform::ChildProcess ProcessInstance::process() {
    Platform::MutexLock hold(processMutex_);
    return process_;
}

int32_t ProcessInstance::readStatus(const Platform::ChildProcess& child) {
    bool running = false;
    const int error = child.readRunning(running);
    if (error != 0) {
        // An attached process whose state cannot be read is reported, not thrown; for a started
        // child the failure throws.
        if (attached_) return STATUS_UNREADABLE;
        ULMARO_THROW(JobException, JobException::JB_UNKNOWN_ERROR, systemErrorText(error));
    }
    return running ? STATUS_RUNNING : STATUS_ENDED;
}

void ProcessInstance::execute() {
    if (getStatus() == STATUS_RUNNING) ULMARO_THROW(JobException, JobException::JB_STILL_RUNNING, commandLine_);
    // An attached process has no command line: nothing to start.
    const std::vector<std::string> arguments = splitCommandLine(commandLine_);
    Platform::ChildProcess child;
    // An attached instance has an empty command line, so it fails here with EINVAL as
    // JB_UNABLE_TO_START.
    const int error = arguments.empty() ? EINVAL : Platform::ChildProcess::spawn(arguments, inheritHandles_, child);
    if (error != 0) {
        ULMARO_THROW(JobException, JobException::JB_UNABLE_TO_START,
                     "\"" + commandLine_ + "\", " + systemErrorText(error));
    }
    {
        Platform::MutexLock hold(processMutex_);
        process_ = child;
    }
    // A new run starts with no pauses left over from the last one.
    suspendCount_.store(0);
    status_.store(STATUS_RUNNING);
}

int32_t ProcessInstance::suspend() {
    const Platform::ChildProcess child = process();
    if (!child.isValid() || attached_) ULMARO_THROW(JobException, JobException::JB_NEVER_STARTED, "");
    if (getStatus() != STATUS_RUNNING) return 0;
    if (const int error = child.sendSignal(SIGSTOP); error != 0) {
        ULMARO_THROW(JobException, JobException::JB_UNKNOWN_ERROR, systemErrorText(error));
    }
    // Every call sends SIGSTOP and counts one more: after two suspends the first resume returns 2
    // and only counts down, the second returns 1 and sends SIGCONT.
    return ++suspendCount_;
}

int32_t ProcessInstance::resume() {
    const Platform::ChildProcess child = process();
    if (!child.isValid() || attached_) ULMARO_THROW(JobException, JobException::JB_NEVER_STARTED, "");
    const int32_t previous = suspendCount_.load();
    if (previous <= 0) return 0;
    if (previous == 1) {
        const int error = child.sendSignal(SIGCONT);
        // ESRCH means the process is gone already, so the pause is still counted down.
        if (error != 0 && error != ESRCH) {
            ULMARO_THROW(JobException, JobException::JB_UNKNOWN_ERROR, systemErrorText(error));
        }
    }
    suspendCount_.store(previous - 1);
    return previous;
}

int32_t ProcessInstance::requestStop() { return stop(false, -1, 1000); }

int32_t ProcessInstance::stop(bool force, int32_t /*exitCode: a signal's end reads as 128 + the signal*/,
                              uint32_t timeoutMilliseconds) {
    if (getStatus() != STATUS_RUNNING) return 0;
    const Platform::ChildProcess child = process();
    // This wait is not the caller's own waiting point: a stop request to the
    // caller must not cut it short.
    Platform::StopShield shield;
    if (!force) {
        int error = child.sendSignal(SIGTERM);
        // A paused child must wake to die.
        if (error == 0) error = child.sendSignal(SIGCONT);
        if (error == 0) {
            for (uint32_t rounds = timeoutMilliseconds / kStopPollMilliseconds;
                 rounds > 0 && getStatus() == STATUS_RUNNING; --rounds) {
                sleepMilliseconds(kStopPollMilliseconds);
            }
            // A process that ended during the wait is marked stopped, and later getStatus calls
            // return that without asking the process.
            if (getStatus() != STATUS_RUNNING) {
                status_.store(STATUS_STOPPED);
                return 1;
            }
        }
    }
    // Reached when force is set, when a signal could not be sent, or when the process outlived the
    // timeout.
    if (const int error = child.sendSignal(SIGKILL); error != 0) {
        // It ended on its own just now.
        if (error == ESRCH && getStatus() != STATUS_RUNNING) {
            status_.store(STATUS_STOPPED);
            return 1;
        }
        ULMARO_THROW(JobException, JobException::JB_UNABLE_TO_TERMINATE, systemErrorText(error));
    }
    status_.store(STATUS_TERMINATED);
    return 1;
}

int32_t ProcessInstance::getStatus() {
    const int32_t stored = status_.load();
    // Only the two final states are kept; any other stored value is read again from the process.
    if (stored == STATUS_TERMINATED || stored == STATUS_STOPPED) return stored;
    const Platform::ChildProcess child = process();
    if (!child.isValid()) return STATUS_NOT_STARTED;
    return readStatus(child);
}

int32_t ProcessInstance::getExitCode(int32_t& exitCode) {
    const Platform::ChildProcess child = process();
    if (!child.isValid()) return STATUS_NOT_STARTED;
    bool running = false;
    int32_t code = 0;
    // A failed read is returned as EXIT_CODE_ERROR_BASE plus the error number, and exitCode is
    // left as it was.
    if (const int error = child.readExitCode(running, code); error != 0) return EXIT_CODE_ERROR_BASE + error;
    if (running) return STATUS_RUNNING;
    exitCode = code;
    return EXIT_CODE_READ;
}

uint32_t ProcessInstance::getProcessId() { return static_cast<uint32_t>(process().processId()); }

}  // namespace Ulmaro
