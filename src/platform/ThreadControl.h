#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>

#include "platform/Mutex.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ULMARO_CLANG_SANITIZED 1
#endif
#endif
#ifndef ULMARO_CLANG_SANITIZED
#define ULMARO_CLANG_SANITIZED 0
#endif

namespace Ulmaro::Platform {

// The shared state of one worker thread: held by the thread itself and by
// whoever started it, so either side may go first. Stands in for a thread
// message queue: a stop request is a sticky message that cuts short the
// sleep in progress. Linux cannot kill a single thread safely, so a forced
// end only wakes the worker's blocking calls (through its registered
// wake-ups) and leaves it to finish on its own. May be used from several
// threads.
class ThreadControl {
public:
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || ULMARO_CLANG_SANITIZED
    // Sanitizers make every frame several times larger.
    static constexpr size_t kConnectionStackBytes = 1024 * 1024;
#else
    // The stack of a thread that serves one connection, so that ten thousand
    // of them cost little: the deepest conversation (loops nested to the cap,
    // a gzip file received into gzip storage, debug level 5) was measured at
    // 52 KiB. Whatever such a thread parses is bounded in depth to fit it.
    static constexpr size_t kConnectionStackBytes = 256 * 1024;
#endif

    ThreadControl() = default;
    ThreadControl(const ThreadControl&) = delete;
    ThreadControl& operator=(const ThreadControl&) = delete;

    // Runs body on a new detached thread bound to control, with a stack of
    // stackBytes (0: the system's default). Returns 0, or the error number
    // when the thread could not be made. Never waits for the thread to run:
    // a listener starts one per connection.
    static int start(const std::shared_ptr<ThreadControl>& control, std::function<int32_t()> body,
                     size_t stackBytes = 0);
    // The block of the calling thread; nullptr for threads not made by start().
    static ThreadControl* current();

    // Waits until the started thread has published its id.
    uint32_t threadId();
    bool hasEnded() const { return ended_.load(std::memory_order_acquire); }
    // What the body returned (-1 when it threw); meaningful once ended.
    int32_t exitCode() const { return exitCode_.load(std::memory_order_acquire); }

    // Leaves a stop message for the thread (the first one stays) and wakes
    // its sleeps.
    void postStop(int32_t message);
    // 0 while no stop was requested.
    int32_t stopMessage() const { return stopMessage_.load(std::memory_order_acquire); }
    // A forced end: marked as such, a stop message when there is none yet,
    // then every registered wake-up runs.
    void wakeForTermination(int32_t message);
    // Whether the thread was ended by force rather than asked to stop; set
    // before the stop message is posted, so a worker that sees the message
    // can tell the two apart.
    bool isTerminationRequested() const { return terminationRequested_.load(std::memory_order_acquire); }

    // Cooperative pause: the worker parks in its next sleep until the count
    // is back to 0. suspend returns the new count, resume the previous one.
    int32_t suspend();
    int32_t resume();

    // The worker's own sleep: returns after the given time, or when a stop
    // request or a forced end comes meanwhile; parks while suspended. Once
    // either came, also between the worker's last check and this sleep, a
    // sleep lasts at most kStoppingSleepMilliseconds: short enough that the
    // worker notices soon, long enough that one ignoring it costs no core. A
    // worker notices the stop by asking for it, not by its sleeps.
    void sleep(uint32_t milliseconds);
    // Ends the sleep in progress early without a stop message, so that a
    // worker polling a flag of its own sees a change at once. A parked
    // (suspended) worker stays parked.
    void interruptSleep();

    static constexpr uint32_t kStoppingSleepMilliseconds = 5;

    // Wake-ups registered by the worker for its blocking calls (shut a
    // socket down, kill a child). A wake-up must be quick and must not call
    // back into this block. One added after a forced end runs at once.
    uint64_t addWakeUp(std::function<void()> wakeUp);
    // Waits until a wake-up running on another thread has finished.
    void removeWakeUp(uint64_t id);

private:
    static void* run(void* launch);
    void publishThreadId(uint32_t id);
    void markEnded(int32_t code);
    void noteStop(int32_t message);

    std::atomic<uint32_t> threadId_{0};
    std::atomic<bool> ended_{false};
    std::atomic<int32_t> exitCode_{0};
    std::atomic<int32_t> stopMessage_{0};
    std::atomic<bool> terminationRequested_{false};

    // Guards suspendCount_ and stopWakes_; the other flags are written under
    // it too, so that a sleeper cannot miss a change.
    Mutex mutex_;
    std::condition_variable_any changed_;
    int32_t suspendCount_ GUARDED_BY(mutex_) = 0;
    // Counts stop requests and forced ends: a sleep ends when it changes.
    uint64_t stopWakes_ GUARDED_BY(mutex_) = 0;

    // Guards wakeUps_, nextWakeUpId_ and terminated_.
    Mutex wakeUpMutex_;
    std::map<uint64_t, std::function<void()>> wakeUps_ GUARDED_BY(wakeUpMutex_);
    uint64_t nextWakeUpId_ GUARDED_BY(wakeUpMutex_) = 1;
    bool terminated_ GUARDED_BY(wakeUpMutex_) = false;
};

}  // namespace Ulmaro::Platform
