#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/SmartComparisonPointer.h"
#include "common/SmartPointer.h"
#include "cron/CronCycle.h"
#include "cron/JobKillReport.h"
#include "cron/JobSpec.h"
#include "cron/PQueue.h"
#include "logger/LoggerUnit.h"
#include "platform/PlatformServices.h"
#include "platform/RecursiveMutex.h"

namespace Ulmaro {

// The state and the work of one cron: its four collections of jobs, its
// control word and its logging handle, with the operations on them and the
// steps of the main loop. Cron owns one and forwards to it; the main thread
// and the kill threads share its ownership, so a loop abandoned after the
// cron went touches nothing freed.
//
// May be used from several threads. The cron's lock guards the collections
// and the queue's order; it is taken before a job schedule's lock, never
// after, and never held across a wait for a run to end.
class CronEngine : public std::enable_shared_from_this<CronEngine> {
public:
    using JobHandle = SmartComparisonPointer<JobSpec>;
    using JobList = std::vector<SmartPointer<JobSpec>>;

    enum Control : int32_t {
        CONTROL_RUN = 0,
        CRONTROL_STOP = 1,
        CRONTROL_EXIT = 2,
        CONTROL_KILL = 3,
        CONTROL_ENDED = 4,
    };
    enum Placement : int32_t { PLACE_ACTIVE = 0, PLACE_INACTIVE = 1, PLACE_SPECIAL = 2 };
    // Where findJob found its job.
    enum FindPlace : uint8_t { ACTIVE = 0, INACTIVE = 1, SPECIAL = 2, REMOVED = 3, NOWHERE = 4 };

    static constexpr int32_t kCycleSeconds = 60;
    static constexpr uint32_t kSleepStepMilliseconds = 500;
    static constexpr uint32_t kActiveKillMilliseconds = 2000;
    static constexpr uint32_t kSpecialKillMilliseconds = 60000;
    static constexpr uint32_t kKillPollMilliseconds = 100;

    // cycle: the loop's clock and alive flag, shared with whoever watches it.
    // The loop waits on the services' clock.
    CronEngine(const SmartPointer<LoggerUnit>& unit, std::shared_ptr<CronCycle> cycle,
               Platform::PlatformServices services);
    ~CronEngine();
    CronEngine(const CronEngine&) = delete;
    CronEngine& operator=(const CronEngine&) = delete;

    Platform::RecursiveMutex& lock() RETURN_CAPABILITY(mutex_) { return mutex_; }
    LoggerUnit* log() const { return unit_.get(); }
    const SmartPointer<LoggerUnit>& unit() const { return unit_; }

    std::atomic<int32_t>& control() { return control_; }
    std::atomic<bool>& restarting() { return restarting_; }
    CronCycle& cycle() const { return *cycle_; }
    // Where the last findJob found its job (FindPlace).
    uint8_t lastFindPlace() const { return lastFindPlace_.load(); }

    // Collections (Cron's operations of the same names).
    JobHandle findJob(const std::string& name, int32_t* place = nullptr);
    int32_t addJob(const JobHandle& job, int32_t placement);
    int32_t eraseJob(const std::string& name);
    int32_t removeJob(const std::string& name);
    int32_t runJob(const std::string& name, std::string* reason = nullptr);
    JobList listCronTab(bool active, bool inactive, bool special);
    JobList getRemovedJobs();
    std::string dumpQueue();

    // The main loop and its steps.
    int32_t mainLoop();
    void checkActiveJobs();
    void reapJobs();
    void reapJob(const SmartPointer<JobSpec>& job);
    void startDueJob();
    void pruneRemovedJobs();
    void sleepUntilNextCycle();
    // True when another cycle follows.
    bool checkControl();
    void killAllJobs();
    void killSpecialJob(const SmartPointer<JobSpec>& job);
    static void releaseJobLocks(JobSpec& job);

    // Drops every job (the destructor of the cron).
    void clear();

private:
    void debug(int32_t level, const char* format, const std::string& name);
    // Runs a job taken from the queue and logs the outcome; never throws.
    void runDueJob(const JobHandle& job);
    // Logs the runs stopped past their deadline.
    void reportStopped(const std::vector<JobKillReport>& stopped);
    void killAll(const JobList& jobs, uint32_t milliseconds, const char* format);
    static JobList handlesOf(const std::vector<JobHandle>& handles);

    SmartPointer<LoggerUnit> unit_;
    const std::shared_ptr<CronCycle> cycle_;
    const Platform::PlatformServices services_;
    std::atomic<uint8_t> lastFindPlace_{NOWHERE};
    std::atomic<int32_t> control_{CONTROL_RUN};
    std::atomic<bool> restarting_{false};
    // The cron's lock: guards the four collections and the queue's order.
    Platform::RecursiveMutex mutex_;
    PQueue<JobHandle> activeJobs_ GUARDED_BY(mutex_);
    JobList inactiveJobs_ GUARDED_BY(mutex_);
    JobList specialJobs_ GUARDED_BY(mutex_);
    JobList removedJobs_ GUARDED_BY(mutex_);
};

}  // namespace Ulmaro
