#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "platform/PlatformServices.h"
#include <vector>

#include "common/ServerMetrics.h"
#include "common/SmartPointer.h"
#include "common/ThreadInstance.h"
#include "cron/JobSpec.h"

namespace Ulmaro {

// The job schedule whose runs are threads: each run is a ThreadInstance
// of the thread function with the job data. Starts runs under the limits of
// its JobSpec settings, watches them for their deadline, hands ended runs
// out and stops runs on request.
//
// A run ends when its thread ends, not when the cron next looks: its thread,
// as its last act, frees the named locks ("monopolize") it took, books its
// outcome in the metrics and, when it failed, its retry delay. From then on
// it no longer counts against the limit of concurrent runs, though it stays
// listed until collected. A run stopped by force cannot be killed: it is
// abandoned and runs on until it looks at its stop flag, touching only the
// thread function and the job data, which must therefore live for the whole
// process (the store of job definitions) or be none. Until its thread is
// gone such a run still counts against the limit, though it was dropped or
// handed out; it books nothing (the stop did).
//
// May be used from several threads: the runs are guarded by the
// job schedule's lock, which is never held while a run is being stopped.
class ThreadSpec : public JobSpec {
public:
    // What a run does with the job's data; it shares what it needs.
    using ThreadFunction = std::function<int32_t(void* data)>;

    // The grace a run past its deadline gets before it is abandoned.
    static constexpr uint32_t kDeadlineGraceMilliseconds = 10000;
    // What a thread function returns for a run that succeeded and found work
    // to do (it sent files): with "repeat-while-busy" it runs again at once
    // while the run's time-out allows and it is not asked to stop. Either way
    // the run's exit code is then 0. Outside every exit code of a program.
    static constexpr int32_t kExitBusy = 0x10000;

    // Its runs, failures, time-outs and outcomes count into the metrics
    // given (the server's), else into metrics of its own; they are timed by
    // the services' clock (a cron's, else the process's).
    explicit ThreadSpec(std::shared_ptr<ServerMetrics> metrics = nullptr);
    ThreadSpec(ThreadFunction function, void* data, std::shared_ptr<ServerMetrics> metrics = nullptr,
               Platform::PlatformServices services = Platform::PlatformServices::process());
    // Runs still going are ended by force and abandoned.
    ~ThreadSpec() override;

    // Not a locked setter.
    void setData(void* data);
    void* getData() const;
    const ThreadFunction& getThreadFunction() const { return function_; }
    ServerMetrics& metrics() const { return *metrics_; }
    // A copy of the list of runs, oldest first.
    std::vector<SmartPointer<ThreadInstance>> getInstances() const;

    int32_t run() override;
    // Throws JobSpecException JS_NOT_LOCKED unlocked, JS_UNABLE_TO_ALLOCATE
    // without memory for the run; passes on JobException JB_UNABLE_TO_START.
    int32_t start() override;
    bool isProcess() const override { return false; }
    std::vector<JobKillReport> killInstances(uint32_t timeoutMilliseconds) override;
    // Ends every run by force for a core rebuild (ThreadInstance::handOver);
    // the runs stay in the list.
    void handOverInstances();
    void checkInstances(std::vector<JobKillReport>* stopped = nullptr) override;
    int32_t collectFinished(std::vector<InstanceResult>& results) override;
    // Abandoned runs whose thread still goes count too.
    bool hasInstances() override;
    int32_t countRunning() override;
    // Throws JobSpecException JS_WRONG_TYPE for a job schedule of another kind.
    void takeOverInstances(JobSpec& other) override;

private:
    // Where a run books its end: the job schedule holding it now. Shared
    // with the run's thread, which may outlive every schedule.
    struct Ledger {
        // Guards owner; taken before a job schedule's lock, never after.
        Platform::Mutex mutex;
        ThreadSpec* owner GUARDED_BY(mutex) = nullptr;
    };

    std::function<int32_t()> runBody(const std::shared_ptr<Ledger>& ledger, bool repeatWhileBusy,
                                     int64_t timeoutSeconds) const REQUIRES(mutex_);
    // A run that ended by itself, on its thread: the metrics and the retries.
    void runEnded(int32_t code);
    std::vector<std::shared_ptr<Ledger>> takeLedgers();
    static bool hasEnded(int32_t status);
    // Drops the run from the list when it is still there.
    void removeInstance(const SmartPointer<ThreadInstance>& instance);
    // Keeps a run that leaves the list while its thread goes on.
    void keepWhileRunning(const SmartPointer<ThreadInstance>& instance) REQUIRES(mutex_);
    // Listed runs whose thread has not ended.
    size_t countGoing() REQUIRES(mutex_);
    // Forgets abandoned runs whose thread has ended; the number left.
    size_t countAbandoned() REQUIRES(mutex_);

    const ThreadFunction function_;
    const std::shared_ptr<ServerMetrics> metrics_;
    const Platform::PlatformServices services_;
    // The ledger of the runs this schedule starts.
    const std::shared_ptr<Ledger> ledger_;
    // Guarded by mutex_ (JobSpec's lock), as are the runs.
    void* data_ GUARDED_BY(mutex_) = nullptr;
    std::vector<SmartPointer<ThreadInstance>> instances_ GUARDED_BY(mutex_);
    // Runs dropped or handed out whose thread has not ended yet.
    std::vector<SmartPointer<ThreadInstance>> abandoned_ GUARDED_BY(mutex_);
    // The ledgers whose runs book with this schedule: its own and those taken over.
    std::vector<std::shared_ptr<Ledger>> ledgers_ GUARDED_BY(mutex_);
};

}  // namespace Ulmaro
