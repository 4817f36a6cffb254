#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "common/JobInstance.h"
#include "platform/Mutex.h"

namespace Ulmaro {

namespace Platform {
class ThreadControl;
}

// A function running on a thread of its own. Stopping asks first (a stop
// message the thread sees through isStopRequested, and which ends its
// sleeps) and forces after a time-out. A forced end cannot kill the thread:
// it records status 12 and the given exit code, wakes the thread's blocking
// calls and lets the thread finish on its own, so whatever the thread
// touches must be shared-owned or live for the whole process.
class ThreadInstance : public JobInstance {
public:
    using ThreadFunction = int32_t (*)(void* argument);

    // The argument is handed over unchanged and not owned.
    ThreadInstance(ThreadFunction function, void* argument);
    // A body that owns what it needs (it is released when the thread ends).
    explicit ThreadInstance(std::function<int32_t()> body);
    // A thread still running is ended by force with exit code 0.
    ~ThreadInstance() override;

    // Starts the thread, without waiting for it to run. Throws JobException
    // JB_STILL_RUNNING while it runs, JB_UNABLE_TO_START when no thread can
    // be made.
    void execute() override;
    // The stack of the threads started from now on (0: the system's default).
    void setStackSize(size_t bytes) { stackBytes_ = bytes; }
    // A pause at the thread's next sleep. Returns the new pause count, 0 when
    // the thread does not run. Throws JB_NEVER_STARTED before execute.
    int32_t suspend() override;
    // Returns the count before; the thread goes on when it reaches 0.
    int32_t resume() override;
    // stop(false, -1, 1000).
    int32_t requestStop() override;
    // 1 when the thread was stopped or ended by force, 0 when it did not run.
    int32_t stop(bool force, int32_t exitCode, uint32_t timeoutMilliseconds);
    // Ends the thread by force (exit code 0) with the message STOP_HAND_OVER:
    // its work goes to the next core. 1, or 0 when it did not run.
    int32_t handOver();
    int32_t getStatus() override;
    // True once the thread's body has returned, or when none was started:
    // a run ended by force reads as ended long before its thread is gone.
    bool hasThreadEnded();
    // Ends the thread's sleep in progress without asking it to stop.
    void interruptSleep();
    int32_t getExitCode(int32_t& exitCode) override;
    // The kernel id of the thread (waiting until it runs); 0 before execute.
    uint32_t getThreadId();

private:
    std::shared_ptr<Platform::ThreadControl> control();
    // Records the forced end and wakes the thread's blocking calls.
    void terminate(Platform::ThreadControl& running, int32_t exitCode, int32_t message);

    std::function<int32_t()> body_;
    size_t stackBytes_ = 0;
    std::atomic<int32_t> status_{STATUS_NOT_STARTED};
    std::atomic<int32_t> requestedExitCode_{0};
    Platform::Mutex controlMutex_;  // guards control_
    std::shared_ptr<Platform::ThreadControl> control_ GUARDED_BY(controlMutex_);
};

}  // namespace Ulmaro
