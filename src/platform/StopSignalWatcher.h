#pragma once

#include <atomic>
#include <functional>
#include <thread>

namespace Ulmaro::Platform {

// Turns the service's signals (SIGTERM and SIGINT to stop, SIGHUP to read
// the configuration again, SIGUSR1 to reopen the log files) into calls of a
// callback on one thread of its own. The signals must be blocked in every thread
// (blockStopSignals before any thread starts), so that only this thread
// takes them and none ends the process by default. Created and destroyed on
// one thread; the callback runs on the watcher's thread.
class StopSignalWatcher {
public:
    StopSignalWatcher() = default;
    // Stops the watcher's thread and waits for it.
    ~StopSignalWatcher();
    StopSignalWatcher(const StopSignalWatcher&) = delete;
    StopSignalWatcher& operator=(const StopSignalWatcher&) = delete;

    // Blocks the service's signals in the calling thread; threads started
    // afterwards inherit the mask. 0 or the error number.
    static int blockStopSignals();

    // Starts the thread; onSignal receives each signal's number. 0, or
    // the error number (the watcher then does nothing).
    int start(std::function<void(int)> onSignal);

    // Tests only: sends a signal to the watcher's thread alone, so no other
    // thread of a test program can take it.
    int deliverForTesting(int signal);

private:
    void run();

    std::function<void(int)> onSignal_;
    int signalFd_ = -1;
    int wakeFd_ = -1;
    std::thread thread_;
};

}  // namespace Ulmaro::Platform
