/*
 * Runs a job's thread function as threads and keeps the list of its runs. start builds, under the
 * schedule's lock, a body that copies the function, the data, the clock services and a shared
 * Ledger, then starts it as a ThreadInstance. run wraps start and moves the next run.
 * checkInstances stops overdue runs, collectFinished hands out ended ones, and both move a run
 * whose thread still goes into abandoned_, where it counts against maxConcurrent_. A finished
 * thread books through its Ledger with whichever schedule owns it now; takeOverInstances retargets
 * ledgers and the destructor clears them, always taking a ledger's lock before a schedule's.
 */
#include "cron/ThreadSpec.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <new>

#include "common/JobException.h"
#include "common/JobSpecException.h"
#include "common/MonopolyRegistry.h"
#include "common/ServerMetrics.h"
#include "common/StopRequest.h"
#include "platform/Clock.h"
#include "platform/MutexLock.h"
#include "platform/MutexPairLock.h"
#include "platform/ThreadId.h"

namespace Ulmaro {

namespace {

}  // namespace

// The body of one run: the thread function, again while it finds work and
// the job repeats while busy, within the time-out (seconds; 0: none); then,
// however it ended, the named locks of its thread go. Only when the thread
// really ends: an abandoned run may still be working under its names. Last,
// a run that ended by itself books its outcome with the job schedule that
// holds it now; a run asked to stop is booked by whoever stopped it.
std::function<int32_t()> ThreadSpec::runBody(const std::shared_ptr<Ledger>& ledger, bool repeatWhileBusy,
                                             int64_t timeoutSeconds) const {
    // Captured by value, so the thread never touches this object, which it may outlive; a later
    // setData does not reach a run already started.
    return [function = function_, data = data_, ledger, repeatWhileBusy, timeoutSeconds,
            services = services_]() -> int32_t {
        int32_t code = -1;
        try {
            Platform::Clock& clock = services.clock();
            // For example, timeoutSeconds 30 at monotonic 5000 ms gives 35000; without a time-out
            // INT64_MAX, so time never ends the loop.
            const int64_t deadline =
                timeoutSeconds > 0 ? clock.monotonicMilliseconds() + timeoutSeconds * 1000 : INT64_MAX;
            // A schedule built without a function fails every run with -1.
            code = function ? function(data) : -1;
            // The deadline is checked only between calls, so one call may run past it.
            while (repeatWhileBusy && code == ThreadSpec::kExitBusy && !isStopRequested() &&
                   clock.monotonicMilliseconds() < deadline) {
                code = function(data);
            }
        } catch (...) {
            // An escaping exception counts as a failure.
            code = -1;
        }
        // A busy result, including one cut short by the stop flag or the deadline, becomes
        // success, so runEnded books no retry.
        if (code == ThreadSpec::kExitBusy) code = 0;
        try {
            MonopolyRegistry::instance().releaseThread(Platform::currentThreadId());
            if (!isStopRequested()) {
                // runEnded takes the schedule's lock inside this one, which gives the
                // ledger-then-schedule order; since the destructor clears owner under this lock,
                // owner never dangles here.
                Platform::MutexLock hold(ledger->mutex);
                if (ledger->owner != nullptr) ledger->owner->runEnded(code);
            }
        } catch (...) {
            // Nothing may leave a thread.
        }
        return code;
    };
}

// With no function, every run of this schedule fails with -1.
ThreadSpec::ThreadSpec(std::shared_ptr<ServerMetrics> metrics) : ThreadSpec(nullptr, nullptr, std::move(metrics)) {}

ThreadSpec::ThreadSpec(ThreadFunction function, void* data, std::shared_ptr<ServerMetrics> metrics,
                       Platform::PlatformServices services)
    : function_(std::move(function)),
      metrics_(metrics ? std::move(metrics) : std::make_shared<ServerMetrics>()),
      services_(services),
      ledger_(std::make_shared<Ledger>()),
      data_(data) {
    // Set before sharing; takeOverInstances relies on it before its downcast.
    kind_ = KIND_THREAD;
    {
        Platform::MutexLock hold(ledger_->mutex);
        ledger_->owner = this;
    }
    Platform::MutexLock hold(mutex_);
    // Listed so that the destructor and takeOverInstances reach the own ledger too.
    ledgers_.push_back(ledger_);
}

ThreadSpec::~ThreadSpec() {
    // A run ending now waits until it has booked; later ones find no owner.
    for (const std::shared_ptr<Ledger>& ledger : takeLedgers()) {
        Platform::MutexLock hold(ledger->mutex);
        if (ledger->owner == this) ledger->owner = nullptr;
    }
}

// Leaves ledgers_ empty.
std::vector<std::shared_ptr<ThreadSpec::Ledger>> ThreadSpec::takeLedgers() {
    Platform::MutexLock hold(mutex_);
    std::vector<std::shared_ptr<Ledger>> taken;
    taken.swap(ledgers_);
    return taken;
}

void ThreadSpec::runEnded(int32_t code) {
    if (code != 0) metrics_->jobFailures().add();
    metrics_->jobOutcomes().record(name_, code == 0, services_.clock().realtimeSeconds());
    Platform::MutexLock hold(mutex_);
    // For example, retryDelay 60 s and retriesLeft_ 2: a failure moves the next run 60 s later and
    // leaves 1; at 0 nothing moves.
    if (code != 0 && retryDelay_.getSeconds() > 0 && retriesLeft_ != 0) {
        moveNextRun(retryDelay_.getSeconds());
        retriesLeft_ = static_cast<int32_t>(static_cast<uint32_t>(retriesLeft_) - 1u);
    }
}

// Every status but these, such as STATUS_RUNNING, keeps a run listed.
bool ThreadSpec::hasEnded(int32_t status) {
    return status == JobInstance::STATUS_ENDED || status == JobInstance::STATUS_TERMINATED ||
           status == JobInstance::STATUS_STOPPED || status == JobInstance::STATUS_NOT_STARTED;
}

void ThreadSpec::setData(void* data) {
    Platform::MutexLock hold(mutex_);
    data_ = data;
}

void* ThreadSpec::getData() const {
    Platform::MutexLock hold(mutex_);
    return data_;
}

std::vector<SmartPointer<ThreadInstance>> ThreadSpec::getInstances() const {
    Platform::MutexLock hold(mutex_);
    return instances_;
}

int32_t ThreadSpec::start() {
    Platform::MutexLock hold(mutex_);
    if (!locked_) throw JobSpecException(JobSpecException::JS_NOT_LOCKED);
    // A non-repetitive job starts once in its lifetime, unless assign copies a cleared started
    // flag.
    if (!repetitive_ && started_) return 1;
    SmartPointer<ThreadInstance> instance;
    try {
        instance = SmartPointer<ThreadInstance>(
            new ThreadInstance(runBody(ledger_, repeatWhileBusy_, timeout_.getSeconds())));
        // Reserved before the thread exists, so the push_back at the end cannot fail after a run
        // has started.
        instances_.reserve(instances_.size() + 1);
    } catch (const std::bad_alloc&) {
        ULMARO_THROW(JobSpecException, JobSpecException::JS_UNABLE_TO_ALLOCATE, "");
    }
    // A run counts until its thread has ended, collected or not, abandoned or not.
    if (maxConcurrent_ > 0 && countGoing() + countAbandoned() >= maxConcurrent_) return 2;
    try {
        // On failure started_ stays as it was and no run is counted.
        instance->execute();
    } catch (JobException& e) {
        ULMARO_PASS_ON(e);
    }
    started_ = true;
    metrics_->jobRuns().add();
    if (timeout_.getSeconds() > 0) {
        // Wall-clock, compared by checkInstances with a fresh DateTime.
        instance->deadline = DateTime() + timeout_;
        instance->hasDeadline = true;
    }
    instances_.push_back(instance);
    return 0;
}

int32_t ThreadSpec::run() {
    int32_t result = 0;
    try {
        result = start();
    } catch (JobException& e) {
        // computeNextRun takes the lock itself; the next run moves even when starting failed.
        computeNextRun(false);
        ULMARO_PASS_ON(e);
    } catch (JobSpecException& e) {
        computeNextRun(false);
        ULMARO_PASS_ON(e);
    }
    Platform::MutexLock hold(mutex_);
    // A pending jump start is spent only by a run that really started.
    if (result == 0 && jumpStartState_ == JUMP_START_PENDING) jumpStartState_ = JUMP_START_DONE;
    computeNextRunLocked(false);
    return result;
}

void ThreadSpec::checkInstances(std::vector<JobKillReport>* stopped) {
    std::vector<SmartPointer<ThreadInstance>> overdue;
    {
        Platform::MutexLock hold(mutex_);
        if (instances_.empty()) return;
        const DateTime now;
        // Ended runs were booked by their own thread as they ended.
        for (const SmartPointer<ThreadInstance>& instance : instances_) {
            // Only runs with a time-out can be overdue.
            if (!hasEnded(instance->getStatus()) && instance->hasDeadline && instance->deadline < now) {
                overdue.push_back(instance);
            }
        }
    }
    // Stopped outside the lock: the grace may take seconds.
    for (const SmartPointer<ThreadInstance>& instance : overdue) {
        int32_t result = 0;
        try {
            result = instance->stop(false, -1, kDeadlineGraceMilliseconds);
        } catch (JobException& e) {
            ULMARO_PASS_ON(e);
        }
        // Looked up again: while unlocked, collectFinished may already have taken the run out,
        // which makes this a no-op.
        removeInstance(instance);
        metrics_->jobTimeouts().add();
        metrics_->jobOutcomes().record(name_, false, services_.clock().realtimeSeconds());
        if (stopped != nullptr) stopped->push_back(JobKillReport{name_, result, instance->getStatus()});
    }
}

void ThreadSpec::removeInstance(const SmartPointer<ThreadInstance>& instance) {
    Platform::MutexLock hold(mutex_);
    const auto found = std::find_if(instances_.begin(), instances_.end(),
                                    [&](const SmartPointer<ThreadInstance>& own) { return own.isSameObject(instance); });
    if (found == instances_.end()) return;
    // Before erasing, so a thread still going keeps counting against the limit.
    keepWhileRunning(*found);
    instances_.erase(found);
}

void ThreadSpec::keepWhileRunning(const SmartPointer<ThreadInstance>& instance) {
    if (instance->hasThreadEnded()) return;
    // A job without a limit never counts them: the list is kept short here.
    countAbandoned();
    abandoned_.push_back(instance);
}

// By thread end, not by status: a stopped run counts until its thread exits.
size_t ThreadSpec::countGoing() {
    return static_cast<size_t>(std::count_if(instances_.begin(), instances_.end(),
                                             [](const auto& instance) { return !instance->hasThreadEnded(); }));
}

size_t ThreadSpec::countAbandoned() {
    std::erase_if(abandoned_, [](const SmartPointer<ThreadInstance>& run) { return run->hasThreadEnded(); });
    return abandoned_.size();
}

int32_t ThreadSpec::collectFinished(std::vector<InstanceResult>& results) {
    Platform::MutexLock hold(mutex_);
    int32_t collected = 0;
    // Runs not yet ended stay in place, in their order.
    for (auto it = instances_.begin(); it != instances_.end();) {
        const int32_t status = (*it)->getStatus();
        if (!hasEnded(status)) {
            ++it;
            continue;
        }
        // Stays 0 unless getExitCode sets it.
        int32_t code = 0;
        (*it)->getExitCode(code);
        results.push_back(InstanceResult{status, code});
        keepWhileRunning(*it);
        it = instances_.erase(it);
        ++collected;
    }
    return collected;
}

std::vector<JobKillReport> ThreadSpec::killInstances(uint32_t timeoutMilliseconds) {
    // A copy, so no lock is held through the grace of each stop.
    const std::vector<SmartPointer<ThreadInstance>> runs = getInstances();
    std::vector<JobKillReport> reports;
    for (const SmartPointer<ThreadInstance>& instance : runs) {
        try {
            const int32_t result = instance->stop(false, -1, timeoutMilliseconds);
            reports.push_back(JobKillReport{name_, result, instance->getStatus()});
        } catch (JobException& e) {
            ULMARO_PASS_ON(e);
        }
    }
    return reports;
}

void ThreadSpec::handOverInstances() {
    for (const SmartPointer<ThreadInstance>& instance : getInstances()) instance->handOver();
}

bool ThreadSpec::hasInstances() {
    Platform::MutexLock hold(mutex_);
    return !instances_.empty() || countAbandoned() > 0;
}

// By status, unlike countGoing, which looks at the thread.
int32_t ThreadSpec::countRunning() {
    Platform::MutexLock hold(mutex_);
    return static_cast<int32_t>(std::count_if(instances_.begin(), instances_.end(), [](const auto& instance) {
        return instance->getStatus() == JobInstance::STATUS_RUNNING;
    }));
}

void ThreadSpec::takeOverInstances(JobSpec& other) {
    if (other.getKind() != KIND_THREAD) ULMARO_THROW(JobSpecException, JobSpecException::JS_WRONG_TYPE, "");
    // With itself, the pair lock would take one mutex twice and the lists would be cleared.
    if (&other == this) return;
    auto& donor = static_cast<ThreadSpec&>(other);
    std::vector<std::shared_ptr<Ledger>> ledgers;
    {
        Platform::MutexPairLock hold(mutex_, donor.mutex_);
        // The donor's runs go first, being older.
        instances_.insert(instances_.begin(), donor.instances_.begin(), donor.instances_.end());
        donor.instances_.clear();
        abandoned_.insert(abandoned_.end(), donor.abandoned_.begin(), donor.abandoned_.end());
        donor.abandoned_.clear();
        // The donor is left with no ledgers, so its destructor no longer clears these.
        ledgers.swap(donor.ledgers_);
        ledgers_.insert(ledgers_.end(), ledgers.begin(), ledgers.end());
    }
    // The runs taken over book with this schedule from now on. Retargeted
    // outside the schedules' locks: a ledger's lock comes first.
    for (const std::shared_ptr<Ledger>& ledger : ledgers) {
        Platform::MutexLock hold(ledger->mutex);
        ledger->owner = this;
    }
}

}  // namespace Ulmaro
