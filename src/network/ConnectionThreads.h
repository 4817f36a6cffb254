#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>

#include "platform/Mutex.h"

namespace Ulmaro {

// The threads that serve a listener's connections, kept for the next
// connection once one ends: starting a thread costs far more than handing a
// connection to one that waits (the kernel's part of a thread start alone
// outweighs a plain connection's whole conversation). A thread found
// waiting by one call of retireIdle ends at the first call the keep time
// later (by the platform clock, read by the caller only); at most mostIdle
// are kept, and a connection beyond the bound given to run waits for the
// next thread to come free rather than start one more. Each thread has the
// stack given.
//
// Shared by its owner and its threads, so that a thread ending after its
// owner has gone reaches nothing freed. Safe from any thread.
class ConnectionThreads : public std::enable_shared_from_this<ConnectionThreads> {
public:
    using Job = std::function<void()>;

    // How long a thread waits for its next connection, and how many wait at most.
    static constexpr int64_t kKeepMilliseconds = 10000;
    static constexpr size_t kMostIdle = 64;

    ConnectionThreads(size_t stackBytes, int64_t keepMilliseconds = kKeepMilliseconds, size_t mostIdle = kMostIdle);
    ConnectionThreads(const ConnectionThreads&) = delete;
    ConnectionThreads& operator=(const ConnectionThreads&) = delete;

    // Runs the job (which must not throw) on a thread that waits, else on a
    // new one while fewer than bound threads run, else on the first that
    // comes free. Throws JobException JB_UNABLE_TO_START when a thread was
    // needed and none could be made; the job is then dropped unrun.
    void run(Job job, size_t bound);
    // Ends the threads that have waited the keep time since a call found
    // them waiting. Returns how many.
    size_t retireIdle();
    // Ends every waiting thread, and every other one once its job (and any
    // job waiting for a thread) is done; later jobs each get a thread that
    // ends after it.
    void close();

    // Threads that run a job or wait for one, and of those the waiting ones.
    size_t threadCount() const;
    size_t idleCount() const;

private:
    struct Worker;

    // A thread's life: its first job, then each one handed to it, until it
    // is told to end.
    void work(const std::shared_ptr<Worker>& worker, Job first);
    // The thread's next job after it finished one; empty when it is to end.
    Job nextJob(const std::shared_ptr<Worker>& worker);

    const size_t stackBytes_;
    const int64_t keepMilliseconds_;
    const size_t mostIdle_;
    mutable Platform::Mutex mutex_;  // guards the members below and every Worker's
    // The waiting threads, the one that waited longest first.
    std::deque<std::shared_ptr<Worker>> idle_ GUARDED_BY(mutex_);
    // Jobs that came while the bound was reached.
    std::deque<Job> waiting_ GUARDED_BY(mutex_);
    size_t threads_ GUARDED_BY(mutex_) = 0;
    size_t bound_ GUARDED_BY(mutex_) = 0;
    bool closed_ GUARDED_BY(mutex_) = false;
};

}  // namespace Ulmaro
