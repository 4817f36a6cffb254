/*
 * Runs a body on a Platform::ThreadControl that execute creates and publishes under controlMutex_.
 * Every other method takes a shared_ptr copy through control(), so the control object stays alive
 * while it is in use. status_ holds RUNNING from execute, and TERMINATED or STOPPED as set here;
 * getStatus derives the other states from whether a control exists and whether its body has ended.
 * A forced end stores the requested exit code and the TERMINATED status, then wakes the thread,
 * which finishes on its own.
 */
#include "common/ThreadInstance.h"

#include <utility>

#include "common/JobException.h"
#include "common/Sleep.h"
#include "common/StopRequest.h"
#include "platform/MutexLock.h"
#include "platform/StopShield.h"
#include "platform/ThreadControl.h"

namespace Ulmaro {

namespace {

constexpr uint32_t kStopPollMilliseconds = 50;

}  // namespace

ThreadInstance::ThreadInstance(ThreadFunction function, void* argument)
    : body_([function, argument] { return function(argument); }) {}

ThreadInstance::ThreadInstance(std::function<int32_t()> body) : body_(std::move(body)) {}

ThreadInstance::~ThreadInstance() {
    std::shared_ptr<Platform::ThreadControl> running = control();
    // Nothing is done when no thread was started, when its body has already returned, or when it
    // was already ended by force.
    if (running == nullptr || running->hasEnded() || status_.load() == STATUS_TERMINATED) return;
    terminate(*running, 0, STOP_DESTROY);
}

void ThreadInstance::terminate(Platform::ThreadControl& running, int32_t exitCode, int32_t message) {
    // The exit code is stored before the status, so a reader that sees TERMINATED finds the
    // requested code.
    requestedExitCode_.store(exitCode);
    status_.store(STATUS_TERMINATED);
    running.wakeForTermination(message);
}

std::shared_ptr<Platform::ThreadControl> ThreadInstance::control() {
    Platform::MutexLock hold(controlMutex_);
    return control_;
}

void ThreadInstance::execute() {
    // Only a live, unfinished run blocks this call; a run that ended, stopped or was terminated
    // may be started again with a fresh control.
    if (getStatus() == STATUS_RUNNING) ULMARO_THROW(JobException, JobException::JB_STILL_RUNNING, "");
    auto fresh = std::make_shared<Platform::ThreadControl>();
    const int error = Platform::ThreadControl::start(fresh, body_, stackBytes_);
    if (error != 0) ULMARO_THROW(JobException, JobException::JB_UNABLE_TO_START, systemErrorText(error));
    {
        Platform::MutexLock hold(controlMutex_);
        // Published only after start succeeds, so a failed start leaves the previous control and
        // status untouched.
        control_ = std::move(fresh);
    }
    // Overwrites an earlier TERMINATED or STOPPED status, so getStatus follows the new control
    // from now on.
    status_.store(STATUS_RUNNING);
}

int32_t ThreadInstance::suspend() {
    std::shared_ptr<Platform::ThreadControl> running = control();
    if (running == nullptr) ULMARO_THROW(JobException, JobException::JB_NEVER_STARTED, "");
    if (getStatus() != STATUS_RUNNING) return 0;
    return running->suspend();
}

int32_t ThreadInstance::resume() {
    std::shared_ptr<Platform::ThreadControl> running = control();
    if (running == nullptr) ULMARO_THROW(JobException, JobException::JB_NEVER_STARTED, "");
    return running->resume();
}

int32_t ThreadInstance::requestStop() { return stop(false, -1, 1000); }

int32_t ThreadInstance::stop(bool force, int32_t exitCode, uint32_t timeoutMilliseconds) {
    if (getStatus() != STATUS_RUNNING) return 0;
    std::shared_ptr<Platform::ThreadControl> running = control();
    // This wait is not the caller's own waiting point: a stop request to the
    // caller must not cut it short.
    Platform::StopShield shield;
    if (!force) {
        running->postStop(STOP_DESTROY);
        // Polls in 50 ms steps until the body ends or the time runs out; for example, 1000 ms
        // allows at most 20 sleeps.
        for (uint64_t elapsed = 0; elapsed < timeoutMilliseconds && getStatus() == STATUS_RUNNING;
             elapsed += kStopPollMilliseconds) {
            sleepMilliseconds(kStopPollMilliseconds);
        }
        if (getStatus() != STATUS_RUNNING) {
            // The body returned within the time, so the run counts as stopped rather than
            // terminated.
            status_.store(STATUS_STOPPED);
            return 1;
        }
    }
    terminate(*running, exitCode, STOP_DESTROY);
    return 1;
}

int32_t ThreadInstance::handOver() {
    if (getStatus() != STATUS_RUNNING) return 0;
    // getStatus reported RUNNING, which requires a control, so the pointer dereferenced here
    // exists.
    terminate(*control(), 0, STOP_HAND_OVER);
    return 1;
}

void ThreadInstance::interruptSleep() {
    std::shared_ptr<Platform::ThreadControl> running = control();
    if (running != nullptr) running->interruptSleep();
}

int32_t ThreadInstance::getStatus() {
    const int32_t stored = status_.load();
    // TERMINATED and STOPPED take precedence over the thread's real state until the next execute.
    if (stored == STATUS_TERMINATED || stored == STATUS_STOPPED) return stored;
    std::shared_ptr<Platform::ThreadControl> running = control();
    if (running == nullptr) return STATUS_NOT_STARTED;
    return running->hasEnded() ? STATUS_ENDED : STATUS_RUNNING;
}

bool ThreadInstance::hasThreadEnded() {
    std::shared_ptr<Platform::ThreadControl> running = control();
    return running == nullptr || running->hasEnded();
}

int32_t ThreadInstance::getExitCode(int32_t& exitCode) {
    std::shared_ptr<Platform::ThreadControl> running = control();
    if (running == nullptr) return STATUS_NOT_STARTED;
    if (status_.load() == STATUS_TERMINATED) {
        // A run ended by force reports the requested code, even if its body later returns a code
        // of its own.
        exitCode = requestedExitCode_.load();
        return EXIT_CODE_READ;
    }
    if (!running->hasEnded()) return STATUS_RUNNING;
    exitCode = running->exitCode();
    return EXIT_CODE_READ;
}

uint32_t ThreadInstance::getThreadId() {
    std::shared_ptr<Platform::ThreadControl> running = control();
    return running != nullptr ? running->threadId() : 0;
}

}  // namespace Ulmaro
