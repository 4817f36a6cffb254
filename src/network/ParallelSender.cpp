#include "network/ParallelSender.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <new>
#include <string>
#include <utility>

#include "common/JobException.h"
#include "common/SmartPointer.h"
#include "common/ThreadInstance.h"
#include "network/BatchFeed.h"
#include "network/Protocol.h"
#include "network/ProtocolLog.h"
#include "platform/Mutex.h"
#include "platform/MutexLock.h"
#include "platform/ThreadControl.h"
#include "platform/ThreadWakeUp.h"

namespace Ulmaro {

namespace {

// The deletions of the files a run's server acknowledged, on a thread of
// their own, so that a connection offers its next file while its last one
// is deleted (a deletion waits for the file system's journal, which the
// syncs of a server on the same disk keep busy). Shared by the run and the
// thread. Safe from any thread.
class LaterDeletions : public std::enable_shared_from_this<LaterDeletions> {
public:
    explicit LaterDeletions(ProtocolLog log) : log_(std::move(log)) {}

    // Queues the file; false when no thread for the deletions can be made
    // (the caller then deletes it itself).
    bool add(const std::string& path) {
        Platform::MutexLock hold(mutex_);
        if (!running_ && !startThread()) return false;
        queue_.push_back(path);
        changed_.notify_all();
        return true;
    }
    // Returns once every queued file is deleted and the thread has ended.
    void finish() {
        Platform::MutexLock hold(mutex_);
        finishing_ = true;
        changed_.notify_all();
        changed_.wait(hold, [this]() REQUIRES(mutex_) { return !running_; });
    }

private:
    bool startThread() REQUIRES(mutex_) {
        if (finishing_ || failed_) return false;
        try {
            const int error = Platform::ThreadControl::start(std::make_shared<Platform::ThreadControl>(),
                                                             [self = shared_from_this()] { return self->deleteQueued(); });
            running_ = error == 0;
        } catch (const std::bad_alloc&) {
            // No memory for the thread's state.
        }
        failed_ = !running_;
        if (failed_) log_.debug(1, "ParallelSender: No thread for deletions; each connection deletes its files");
        return running_;
    }
    int32_t deleteQueued() {
        Platform::MutexLock hold(mutex_);
        for (;;) {
            changed_.wait(hold, [this]() REQUIRES(mutex_) { return !queue_.empty() || finishing_; });
            if (queue_.empty()) break;
            const std::string path = std::move(queue_.front());
            queue_.pop_front();
            hold.unlock();
            try {
                Protocol::deleteSent(path, log_);
            } catch (...) {
                // Only a log text can fail in there.
            }
            hold.lock();
        }
        running_ = false;
        changed_.notify_all();
        return 0;
    }

    const ProtocolLog log_;
    Platform::Mutex mutex_;  // guards the members below
    std::condition_variable_any changed_;
    std::deque<std::string> queue_ GUARDED_BY(mutex_);
    bool running_ GUARDED_BY(mutex_) = false;
    bool finishing_ GUARDED_BY(mutex_) = false;
    bool failed_ GUARDED_BY(mutex_) = false;
};

// What the connections of one run share: its files, taken one at a time,
// and what each connection ended with. Held by every connection's thread,
// so that it outlives whichever of them ends last.
class SharedRun : public BatchFeed {
public:
    SharedRun(Protocol::Upstream upstream, std::vector<std::string> paths, std::string type, bool deleteAfter,
              int32_t version, std::shared_ptr<const Platform::TlsContext> tls, const Platform::ThreadControl* caller)
        : upstream_(std::move(upstream)),
          paths_(std::move(paths)),
          type_(std::move(type)),
          deleteAfter_(deleteAfter),
          version_(version),
          tls_(std::move(tls)),
          caller_(caller),
          deletions_(std::make_shared<LaterDeletions>(upstream_.log)) {}

    // Called once, on the calling thread, when the first connection takes its first file.
    void onFirstTaken(std::function<void()> opened) { opened_ = std::move(opened); }

    bool next(std::string& path) override {
        if (opened_) {
            const std::function<void()> opened = std::move(opened_);
            opened_ = nullptr;
            opened();
        }
        // A stop request (looked at in version 2 only) ends the offers of every connection.
        if (refused_.load() || cut_.load() || (version_ != 1 && stopRequested())) return false;
        Platform::MutexLock hold(mutex_);
        if (at_ >= paths_.size()) return false;
        path = paths_[at_++];
        return true;
    }
    void refuse() override {
        refusals_.fetch_add(1);
        refused_.store(true);
    }
    int32_t refusals() const { return refusals_.load(); }
    bool deleteLater(const std::string& path) override { return deletions_->add(path); }
    // Returns once the acknowledged files are deleted.
    void finishDeletions() { deletions_->finish(); }
    // The calling thread's stop request, also seen by the other connections.
    bool stopRequested() override {
        if (caller_ != nullptr && caller_->stopMessage() != 0) stopped_.store(true);
        return stopped_.load();
    }
    // The calling thread was ended by force: nothing more is offered.
    void cut() { cut_.store(true); }

    // One connection's conversation, on whichever thread runs it.
    int32_t converse() {
        std::vector<std::string> mine;
        int32_t result = Protocol::BATCH_OTHER_ERROR;
        try {
            result = Protocol::sendBatch(upstream_, *this, type_.c_str(), deleteAfter_, version_, &mine, tls_);
        } catch (const std::bad_alloc&) {
            // sendBatch reports what it catches; only memory for a text can run out here.
        }
        Platform::MutexLock hold(mutex_);
        acknowledged_.insert(acknowledged_.end(), mine.begin(), mine.end());
        return result;
    }

    // The helpers: counted before each starts, and waited for.
    void helperStarts() {
        Platform::MutexLock hold(mutex_);
        ++helpersRunning_;
    }
    void helperEnded(int32_t result) {
        {
            Platform::MutexLock hold(mutex_);
            helperResults_.push_back(result);
            --helpersRunning_;
        }
        ended_.notify_all();
    }
    void awaitHelpers() {
        Platform::MutexLock hold(mutex_);
        ended_.wait(hold, [this]() REQUIRES(mutex_) { return helpersRunning_ == 0; });
    }
    std::vector<int32_t> helperResults() {
        Platform::MutexLock hold(mutex_);
        return helperResults_;
    }
    std::vector<std::string> acknowledged() {
        Platform::MutexLock hold(mutex_);
        return acknowledged_;
    }

    const ProtocolLog& log() const { return upstream_.log; }

private:
    const Protocol::Upstream upstream_;
    const std::vector<std::string> paths_;
    const std::string type_;
    const bool deleteAfter_;
    const int32_t version_;
    const std::shared_ptr<const Platform::TlsContext> tls_;
    const Platform::ThreadControl* const caller_;
    const std::shared_ptr<LaterDeletions> deletions_;
    // Only the calling thread's connection touches it.
    std::function<void()> opened_;
    std::atomic<bool> refused_{false};
    std::atomic<int32_t> refusals_{0};
    std::atomic<bool> stopped_{false};
    std::atomic<bool> cut_{false};

    Platform::Mutex mutex_;  // guards the members below
    std::condition_variable_any ended_;
    size_t at_ GUARDED_BY(mutex_) = 0;
    int32_t helpersRunning_ GUARDED_BY(mutex_) = 0;
    std::vector<int32_t> helperResults_ GUARDED_BY(mutex_);
    std::vector<std::string> acknowledged_ GUARDED_BY(mutex_);
};

// The threads of the helping connections, for the calling thread to cut
// when it is ended by force.
class Helpers {
public:
    void add(const SmartPointer<ThreadInstance>& thread) {
        Platform::MutexLock hold(mutex_);
        threads_.push_back(thread);
    }
    void cut() {
        std::vector<SmartPointer<ThreadInstance>> threads;
        {
            Platform::MutexLock hold(mutex_);
            threads = threads_;
        }
        for (const SmartPointer<ThreadInstance>& thread : threads) thread->stop(true, -1, 0);
    }

private:
    Platform::Mutex mutex_;  // guards threads_
    std::vector<SmartPointer<ThreadInstance>> threads_ GUARDED_BY(mutex_);
};

// Starts a helping connection on a thread of its own; false when no thread can be made.
bool startHelper(const std::shared_ptr<SharedRun>& run, Helpers& helpers) {
    run->helperStarts();
    try {
        const SmartPointer<ThreadInstance> thread(new ThreadInstance([run]() -> int32_t {
            run->helperEnded(run->converse());
            return 0;
        }));
        helpers.add(thread);
        thread->execute();
        return true;
    } catch (JobException& e) {
        run->log().debug(1, "ParallelSender: No thread for another connection: " + e.getFullText());
    } catch (const std::bad_alloc&) {
        run->log().debug(1, "ParallelSender: No memory for another connection");
    }
    run->helperEnded(Protocol::BATCH_SENT);
    return false;
}

// Whether a connection's conversation got as far as its opening.
bool opened(int32_t result) {
    return result != Protocol::BATCH_NO_CONNECTION && result != Protocol::BATCH_NO_VERSION_2;
}

bool isFailure(int32_t result) {
    return result == Protocol::BATCH_PROTOCOL_ERROR || result == Protocol::BATCH_OTHER_ERROR;
}

}  // namespace

ParallelSender::ParallelSender(Protocol::Upstream upstream, int32_t connections,
                               std::shared_ptr<const Platform::TlsContext> tls)
    : upstream_(std::move(upstream)), connections_(std::clamp(connections, 1, kMaxConnections)), tls_(std::move(tls)) {}

int32_t ParallelSender::send(const std::vector<std::string>& paths, const char* type, bool deleteAfter,
                             int32_t version, std::vector<std::string>* acknowledged) {
    const ProtocolLog& log = upstream_.log;
    lastRun_ = RunFacts();
    if (paths.empty()) {
        log.debug(3, version == 1 ? "Protocol::sendFiles: No files to send." : "No files to send");
        return Protocol::BATCH_NO_FILES;
    }
    const auto run = std::make_shared<SharedRun>(upstream_, paths, type != nullptr ? type : "", deleteAfter, version, tls_,
                                                 Platform::ThreadControl::current());
    const int32_t helpers = std::min<int32_t>(connections_, static_cast<int32_t>(paths.size())) - 1;
    Helpers started;
    int32_t helpersStarted = 0;
    run->onFirstTaken([&] {
        for (int32_t n = 0; n < helpers; ++n) helpersStarted += startHelper(run, started) ? 1 : 0;
        if (log.wants(4)) {
            log.debug(4, "ParallelSender: Sending " + std::to_string(paths.size()) + " file(s) over " +
                         std::to_string(helpersStarted + 1) + " connection(s)");
        }
    });
    int32_t first = Protocol::BATCH_OTHER_ERROR;
    {
        // A forced end of this thread cuts its own connection and every helper's.
        const Platform::ThreadWakeUp cut([&run, &started] {
            run->cut();
            started.cut();
        });
        first = run->converse();
        // A connection that broke leaves its share to the others, which stop
        // only when the run is stopped.
        run->awaitHelpers();
    }
    // The next run lists the directory afresh: none of these may be left in it.
    run->finishDeletions();
    if (acknowledged != nullptr) {
        const std::vector<std::string> taken = run->acknowledged();
        acknowledged->insert(acknowledged->end(), taken.begin(), taken.end());
    }
    std::vector<int32_t> results = run->helperResults();
    lastRun_.refusals = run->refusals();
    for (const int32_t result : results) lastRun_.connections += opened(result) ? 1 : 0;
    lastRun_.connections += opened(first) ? 1 : 0;
    // Nothing was offered: the caller knows what to do next (version 1, or give up).
    if (results.empty() && (first == Protocol::BATCH_NO_CONNECTION || first == Protocol::BATCH_NO_VERSION_2)) {
        return first;
    }
    results.push_back(first);
    for (const int32_t result : results) {
        if (!isFailure(result) && result != Protocol::BATCH_SENT) {
            log.debug(1, "ParallelSender: A connection could not be opened; the others took its files");
        }
    }
    if (std::find(results.begin(), results.end(), Protocol::BATCH_PROTOCOL_ERROR) != results.end()) {
        return Protocol::BATCH_PROTOCOL_ERROR;
    }
    if (std::find(results.begin(), results.end(), Protocol::BATCH_OTHER_ERROR) != results.end()) {
        return Protocol::BATCH_OTHER_ERROR;
    }
    return Protocol::BATCH_SENT;
}

}  // namespace Ulmaro
