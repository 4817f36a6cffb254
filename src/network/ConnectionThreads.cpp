#include "network/ConnectionThreads.h"

#include <condition_variable>
#include <utility>

#include "common/JobException.h"
#include "platform/Clock.h"
#include "platform/ErrorText.h"
#include "platform/MutexLock.h"
#include "platform/ThreadControl.h"

namespace Ulmaro {

// One thread of the pool; its members are guarded by the pool's mutex.
struct ConnectionThreads::Worker {
    // Handed over by run, not yet taken.
    Job job;
    // Told to end while it waited.
    bool retired = false;
    // When retireIdle first found it waiting, by the monotonic clock; the
    // clock is read by the caller of retireIdle only.
    int64_t idleSince = kNotSeen;
    static constexpr int64_t kNotSeen = -1;
    std::condition_variable_any wake;
};

ConnectionThreads::ConnectionThreads(size_t stackBytes, int64_t keepMilliseconds, size_t mostIdle)
    : stackBytes_(stackBytes), keepMilliseconds_(keepMilliseconds), mostIdle_(mostIdle) {}

void ConnectionThreads::run(Job job, size_t bound) {
    std::shared_ptr<Worker> woken;
    {
        Platform::MutexLock hold(mutex_);
        bound_ = bound;
        if (!idle_.empty()) {
            // The one that waited least: the others age towards their end.
            woken = std::move(idle_.back());
            idle_.pop_back();
            woken->job = std::move(job);
        } else if (threads_ > 0 && threads_ >= bound) {
            // Every thread is busy, one of them with a connection that has just
            // ended (the caller admitted this one): it takes the job next.
            waiting_.push_back(std::move(job));
            return;
        } else {
            ++threads_;
        }
    }
    // Woken once the lock is let go, so that it does not wake only to wait
    // for the lock; it looks at its job under the lock, and cannot miss it.
    if (woken) {
        woken->wake.notify_one();
        return;
    }
    const auto worker = std::make_shared<Worker>();
    const int error = Platform::ThreadControl::start(
        std::make_shared<Platform::ThreadControl>(),
        [self = shared_from_this(), worker, first = std::move(job)]() mutable -> int32_t {
            self->work(worker, std::move(first));
            return 0;
        },
        stackBytes_);
    if (error != 0) {
        {
            Platform::MutexLock hold(mutex_);
            --threads_;
        }
        ULMARO_THROW(JobException, JobException::JB_UNABLE_TO_START, Platform::errorDescription(error));
    }
}

void ConnectionThreads::work(const std::shared_ptr<Worker>& worker, Job first) {
    Job job = std::move(first);
    while (job) {
        try {
            job();
        } catch (...) {
            // A job lets nothing escape; should one, the thread serves on.
        }
        // What the job holds goes before the thread waits for the next one.
        job = nullptr;
        job = nextJob(worker);
    }
}

ConnectionThreads::Job ConnectionThreads::nextJob(const std::shared_ptr<Worker>& worker) {
    Platform::MutexLock hold(mutex_);
    if (!waiting_.empty()) {
        Job job = std::move(waiting_.front());
        waiting_.pop_front();
        return job;
    }
    // Beyond the bound (lowered meanwhile) or the threads kept, it ends now.
    if (closed_ || threads_ > bound_ || idle_.size() >= mostIdle_) {
        --threads_;
        return nullptr;
    }
    worker->idleSince = Worker::kNotSeen;
    idle_.push_back(worker);
    worker->wake.wait(hold, [&worker] { return worker->job != nullptr || worker->retired; });
    // Whoever retired it counted it out.
    if (worker->retired) return nullptr;
    Job job = std::move(worker->job);
    worker->job = nullptr;
    return job;
}

size_t ConnectionThreads::retireIdle() {
    const int64_t now = Platform::currentClock().monotonicMilliseconds();
    Platform::MutexLock hold(mutex_);
    // Those found waiting the first time wait from now; they are the newest.
    for (auto at = idle_.rbegin(); at != idle_.rend() && (*at)->idleSince == Worker::kNotSeen; ++at) {
        (*at)->idleSince = now;
    }
    size_t retired = 0;
    while (!idle_.empty() && now - idle_.front()->idleSince >= keepMilliseconds_) {
        idle_.front()->retired = true;
        idle_.front()->wake.notify_one();
        idle_.pop_front();
        --threads_;
        ++retired;
    }
    return retired;
}

void ConnectionThreads::close() {
    Platform::MutexLock hold(mutex_);
    closed_ = true;
    for (const std::shared_ptr<Worker>& worker : idle_) {
        worker->retired = true;
        worker->wake.notify_one();
        --threads_;
    }
    idle_.clear();
}

size_t ConnectionThreads::threadCount() const {
    Platform::MutexLock hold(mutex_);
    return threads_;
}

size_t ConnectionThreads::idleCount() const {
    Platform::MutexLock hold(mutex_);
    return idle_.size();
}

}  // namespace Ulmaro
