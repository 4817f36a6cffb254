/*
 * Implements a worker's shared control block. start hands a heap Launch holding a shared_ptr to
 * the block to a detached pthread; run binds the block through a thread-local pointer, publishes
 * the thread id, runs the body and records its exit code. Stops, suspends and interruptions change
 * state under mutex_ and notify changed_, which the worker's sleep waits on; a sleep ends when
 * stopWakes_ moves. A forced end also runs the registered wake-ups under wakeUpMutex_, and
 * terminated_ makes later registrations run at once.
 */
#include "platform/ThreadControl.h"

#include <algorithm>
#include <chrono>
#include <pthread.h>
#include <utility>

#include "platform/MutexLock.h"
#include "platform/ThreadId.h"

namespace Ulmaro::Platform {

namespace {

// Set by run for the body's duration; nullptr on every other thread.
thread_local ThreadControl* currentControl = nullptr;

// Its shared_ptr keeps the block alive while the thread runs, even after the starter drops its
// own.
struct Launch {
    std::shared_ptr<ThreadControl> control;
    std::function<int32_t()> body;
};

}  // namespace

int ThreadControl::start(const std::shared_ptr<ThreadControl>& control, std::function<int32_t()> body,
                         size_t stackBytes) {
    // Ownership passes to run once pthread_create succeeds; on any failure it is deleted below.
    auto* launch = new Launch{control, std::move(body)};
    pthread_attr_t attributes;
    int result = ::pthread_attr_init(&attributes);
    if (result == 0) {
        // Nothing joins the thread: ended_ and exitCode_ take the place of a join.
        result = ::pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
        if (result == 0 && stackBytes != 0) result = ::pthread_attr_setstacksize(&attributes, stackBytes);
        pthread_t thread;
        if (result == 0) result = ::pthread_create(&thread, &attributes, &ThreadControl::run, launch);
        ::pthread_attr_destroy(&attributes);
    }
    if (result != 0) {
        delete launch;
        return result;
    }
    return 0;
}

uint32_t ThreadControl::threadId() {
    MutexLock hold(mutex_);
    // Blocks until run has called publishThreadId; the predicate absorbs spurious wake-ups.
    changed_.wait(hold, [&] { return threadId_.load(std::memory_order_acquire) != 0; });
    return threadId_.load(std::memory_order_acquire);
}

ThreadControl* ThreadControl::current() { return currentControl; }

void* ThreadControl::run(void* argument) {
    // Frees the Launch, and with it this thread's share of the block, when run returns.
    std::unique_ptr<Launch> launch(static_cast<Launch*>(argument));
    ThreadControl& control = *launch->control;
    // Set before the body runs, so that ThreadWakeUp and other callers of current() inside it find
    // this block.
    currentControl = &control;
    control.publishThreadId(currentThreadId());
    int32_t code = -1;
    try {
        code = launch->body();
    } catch (...) {
        // Nothing may leave a thread; an escaped error is a failed run.
        code = -1;
    }
    try {
        // What the body captured goes before the thread counts as ended.
        launch->body = nullptr;
    } catch (...) {
    }
    // Only after the captures are released, so anyone waiting on hasEnded sees them gone.
    control.markEnded(code);
    currentControl = nullptr;
    return nullptr;
}

void ThreadControl::publishThreadId(uint32_t id) {
    MutexLock hold(mutex_);
    threadId_.store(id, std::memory_order_release);
    changed_.notify_all();
}

void ThreadControl::markEnded(int32_t code) {
    MutexLock hold(mutex_);
    exitCode_.store(code, std::memory_order_release);
    ended_.store(true, std::memory_order_release);
    changed_.notify_all();
}

void ThreadControl::postStop(int32_t message) { noteStop(message); }

void ThreadControl::noteStop(int32_t message) {
    MutexLock hold(mutex_);
    int32_t none = 0;
    // Replaces only 0, so the first message stays; later calls still advance stopWakes_ and wake
    // sleepers.
    stopMessage_.compare_exchange_strong(none, message, std::memory_order_acq_rel);
    ++stopWakes_;
    changed_.notify_all();
}

void ThreadControl::wakeForTermination(int32_t message) {
    terminationRequested_.store(true, std::memory_order_release);
    noteStop(message);
    MutexLock hold(wakeUpMutex_);
    // Set under wakeUpMutex_, so a concurrent addWakeUp either sees it or has its entry already in
    // the map walked below.
    terminated_ = true;
    for (auto& entry : wakeUps_) {
        try {
            entry.second();
        } catch (...) {
        }
    }
}

int32_t ThreadControl::suspend() {
    MutexLock hold(mutex_);
    return ++suspendCount_;
}

int32_t ThreadControl::resume() {
    MutexLock hold(mutex_);
    const int32_t previous = suspendCount_;
    // A resume with the count already 0 changes nothing and returns 0; only the step down to 0
    // wakes the parked sleeper.
    if (suspendCount_ > 0 && --suspendCount_ == 0) changed_.notify_all();
    return previous;
}

void ThreadControl::sleep(uint32_t milliseconds) {
    MutexLock hold(mutex_);
    // A stop that came before this sleep began cannot end it by a change of
    // stopWakes_. Not 0: returning at once would make a worker that ignores
    // the stop spin.
    if (stopMessage() != 0) milliseconds = std::min(milliseconds, kStoppingSleepMilliseconds);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    // Any change ends the sleep: a snapshot of 3 ends once a postStop or interruptSleep makes it
    // 4.
    const uint64_t wakes = stopWakes_;
    while (stopWakes_ == wakes) {
        // Parks without a timeout while suspended, unless a stop message exists. The deadline
        // keeps running, so time spent parked counts against the sleep.
        if (suspendCount_ > 0 && stopMessage() == 0) {
            changed_.wait(hold);
            continue;
        }
        // Checked before each wait, so that both a timed-out wait_until and a spurious wake end
        // here once the time has passed.
        if (std::chrono::steady_clock::now() >= deadline) return;
        changed_.wait_until(hold, deadline);
    }
}

void ThreadControl::interruptSleep() {
    MutexLock hold(mutex_);
    // While suspended the interruption is dropped, not kept for after the resume.
    if (suspendCount_ > 0) return;
    ++stopWakes_;
    changed_.notify_all();
}

uint64_t ThreadControl::addWakeUp(std::function<void()> wakeUp) {
    MutexLock hold(wakeUpMutex_);
    const uint64_t id = nextWakeUpId_++;
    auto entry = wakeUps_.emplace(id, std::move(wakeUp)).first;
    // A call that starts blocking after the forced end must not block for ever.
    if (terminated_) {
        try {
            entry->second();
        } catch (...) {
        }
    }
    return id;
}

void ThreadControl::removeWakeUp(uint64_t id) {
    MutexLock hold(wakeUpMutex_);
    // Holding wakeUpMutex_ waits out a forced end's loop on another thread, which holds the same
    // mutex; an unknown id erases nothing.
    wakeUps_.erase(id);
}

}  // namespace Ulmaro::Platform
