#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "common/JobInstance.h"
#include "platform/ChildProcess.h"
#include "platform/Mutex.h"

namespace Ulmaro {

// A program running as a child process, or a running process attached by
// id. The program runs from its command line split into an argument vector,
// never through a shell, in a process group of its own: the stop message is
// SIGTERM to the group, a forced end SIGKILL. Destroying the instance leaves
// the process running.
class ProcessInstance : public JobInstance {
public:
    // Builds the command line; nothing runs yet. There are no windows to
    // hide here: hideWindow has no effect.
    ProcessInstance(const std::string& path, const std::string& arguments, bool hideWindow, bool inheritHandles);
    // Attaches to a running process. With a start time other than 0 the
    // process must have started then (see readProcessStartTime), so that a
    // reused id is refused. Throws JobException JB_PROCESS when the process
    // cannot be reached. The thread id has no use here (the process's main thread
    // has the process's id).
    ProcessInstance(uint32_t processId, uint32_t threadId, uint64_t startTime = 0);
    ~ProcessInstance() override;

    // Starts the program (again, after it ended). Throws JB_STILL_RUNNING
    // while it runs, JB_UNABLE_TO_START when it cannot be started.
    void execute() override;
    // SIGSTOP to the group. Returns the new pause count, 0 when not running.
    // Throws JB_NEVER_STARTED before execute and for attached processes.
    int32_t suspend() override;
    // Counts a pause down; SIGCONT when it reaches 0. Returns the count before.
    int32_t resume() override;
    // stop(false, -1, 1000).
    int32_t requestStop() override;
    // 1 when the process was stopped or ended by force, 0 when it did not run.
    int32_t stop(bool force, int32_t exitCode, uint32_t timeoutMilliseconds);
    int32_t getStatus() override;
    // The exit code, or 128 + the signal that ended the process. For a
    // process that this program did not start the code cannot be known:
    // EXIT_CODE_ERROR_BASE + ECHILD.
    int32_t getExitCode(int32_t& exitCode) override;

    const std::string& getCommandLine() const { return commandLine_; }
    uint32_t getProcessId();

private:
    Platform::ChildProcess process();
    int32_t readStatus(const Platform::ChildProcess& child);

    std::atomic<int32_t> status_{STATUS_NOT_STARTED};
    std::string commandLine_;
    bool inheritHandles_ = false;
    bool attached_ = false;
    std::atomic<int32_t> suspendCount_{0};
    Platform::Mutex processMutex_;  // guards process_
    Platform::ChildProcess process_ GUARDED_BY(processMutex_);
};

}  // namespace Ulmaro
