#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "common/DateTime.h"
#include "common/SmartPointer.h"
#include "common/TimeSpan.h"
#include "cron/InstanceResult.h"
#include "cron/JobKillReport.h"
#include "platform/Mutex.h"

namespace Ulmaro {

// The schedule of one job: a period grid with an offset and a random spread,
// retry and time-out parameters, a limit on concurrent runs and the time of
// the next run, by which job schedules are ordered. Built unlocked,
// configured through the setters, then locked: a locked job schedule
// refuses every setter (JobSpecException JS_LOCKED) and only a locked one
// starts runs. How runs are started and watched belongs to the subclass.
//
// May be used from several threads. The settings and the state that runs
// change are guarded by the job schedule's lock; the next run time is
// atomic, so ordering and listing take no lock. The name, the operation name
// and the kind are written only before the job schedule is shared. When
// both are needed, the cron's lock is taken before a job schedule's.
class JobSpec {
public:
    static constexpr int32_t KIND_NONE = 0;
    static constexpr int32_t KIND_THREAD = 1;
    // Values of the jump-start state.
    static constexpr int32_t JUMP_START_NONE = 0;
    static constexpr int32_t JUMP_START_PENDING = 1;
    static constexpr int32_t JUMP_START_DONE = 2;

    JobSpec();
    virtual ~JobSpec();
    JobSpec(const JobSpec&) = delete;
    JobSpec& operator=(const JobSpec&) = delete;

    std::string getName() const { return name_; }
    std::string getDescription() const;
    TimeSpan getPeriod() const;
    // The period as the configuration wrote it (PT1H30M, P90M), else in the
    // text form of a span.
    std::string getPeriodText() const;
    TimeSpan getOffset() const;
    TimeSpan getSpread() const;
    TimeSpan getTimeout() const;
    TimeSpan getRetryDelay() const;
    DateTime getNextRun() const { return DateTime(nextRun_.load()); }
    int32_t getNextRunSeconds() const { return nextRun_.load(); }
    DateTime getPeriodBase() const;
    bool isRunning() { return countRunning() > 0; }

    // Fields the scheduler reads and, where it must, writes directly.
    std::string getOperationName() const { return operationName_; }
    void setOperationName(const std::string& name) { operationName_ = name; }
    int32_t getKind() const { return kind_; }
    bool isRepetitive() const;
    bool hasStarted() const;
    bool getDieWithParent() const;
    // A run that ends with work done starts again at once, within the time-out.
    bool getRepeatWhileBusy() const;
    uint32_t getMaxConcurrent() const;
    int32_t getRetriesLeft() const;
    int32_t getJumpStartState() const;
    bool isLocked() const;
    // For the cron only: there is no unlocking operation otherwise.
    void unlock();
    // For the cron only (it sets a job due at once while it is unlocked).
    void setNextRun(const DateTime& when) { nextRun_.store(when.getSeconds()); }

    // Setters; each throws JobSpecException JS_LOCKED while locked.
    void setName(const std::string& name);
    void setDescription(const std::string& description);
    // Also forgets the period's text.
    void setPeriod(const TimeSpan& period);
    // The text the period was read from; kept only when it reads as exactly
    // the period set, with nothing ignored.
    void setPeriodText(const std::string& text);
    void setOffset(const TimeSpan& offset);
    void setSpread(const TimeSpan& spread);
    void setTimeout(const TimeSpan& timeout);
    void setRetryDelay(const TimeSpan& retryDelay);
    void setMaxRetry(int32_t retries);
    void setMaxConcurrent(int32_t maximum);
    void setRepetitive(bool repetitive);
    void setDieWithParent(bool dieWithParent);
    void setRepeatWhileBusy(bool repeat);
    // Takes over the other's settings, started flag and operation name; the
    // grid, the next run, the kind and the jump-start state stay.
    void assign(const JobSpec& other);
    // When no jump start was made: due now, jump start pending.
    void jumpStart();
    void markJumpStarted();
    // A jump start done becomes possible again.
    void rearmJumpStart();
    // Anchors the grid on the current period and, unless a jump start is
    // pending, computes the next run from it.
    void reset();

    void lock();
    // Moves the grid on (by at least one period unless keepBase) until the
    // next run lies at least 30 seconds ahead, then adds offset and a random
    // delay. Without a period the next run is now plus offset and delay.
    void computeNextRun(bool keepBase);
    // Moves the next run later to follow the last run time stored under the
    // resource "<name>RunTime", when there is one and no jump start is pending.
    void loadRunTime();

    // -1, 0 or 1 as the next run is earlier, the same second or later.
    int compare(const JobSpec& other) const;
    // By name, byte-wise: how the cron finds a job.
    bool operator<(const JobSpec& other) const { return name_ < other.name_; }
    bool operator<=(const JobSpec& other) const { return name_ <= other.name_; }
    bool operator>(const JobSpec& other) const { return name_ > other.name_; }
    bool operator>=(const JobSpec& other) const { return name_ >= other.name_; }
    bool operator==(const JobSpec& other) const { return name_ == other.name_; }
    bool operator!=(const JobSpec& other) const { return name_ != other.name_; }

    // 0 started, 1 not repetitive and started before, 2 at the limit of
    // concurrent runs; moves the next run on whatever happens.
    virtual int32_t run() = 0;
    // As run, but the next run stays.
    virtual int32_t start() = 0;
    virtual bool isProcess() const = 0;
    // Stops every run with the given grace; the runs stay listed.
    virtual std::vector<JobKillReport> killInstances(uint32_t timeoutMilliseconds) = 0;
    // Stops runs past their deadline, which leave the list; each such stop
    // is reported to stopped when given. (A run that ends by itself books
    // its retry as it ends.)
    virtual void checkInstances(std::vector<JobKillReport>* stopped = nullptr) = 0;
    // Hands out the ended runs and drops them; returns how many.
    virtual int32_t collectFinished(std::vector<InstanceResult>& results) = 0;
    virtual bool hasInstances() = 0;
    virtual int32_t countRunning() = 0;
    // Moves the other's runs in front of this one's own.
    virtual void takeOverInstances(JobSpec& other) = 0;

protected:
    void throwIfLocked(int32_t line) const REQUIRES(mutex_);
    void computeNextRunLocked(bool keepBase) REQUIRES(mutex_);
    // A fresh random delay in seconds below the spread (at most 32,767).
    int32_t drawDelay() const REQUIRES(mutex_);
    // Adds seconds to the next run, held within the range of date-times.
    void moveNextRun(int64_t seconds) REQUIRES(mutex_);

    // Guards every field below that is not atomic or written only before
    // sharing; a subclass guards its own state with it too.
    mutable Platform::Mutex mutex_;
    DateTime periodBase_ GUARDED_BY(mutex_);
    std::atomic<int32_t> nextRun_;
    bool locked_ GUARDED_BY(mutex_) = false;
    int32_t retriesLeft_ GUARDED_BY(mutex_) = 0;
    // Written only before the job schedule is shared.
    int32_t kind_ = KIND_NONE;
    std::string operationName_ = "-NONE-";
    std::string name_ = "Untitled";
    // Guarded by mutex_.
    std::string description_ GUARDED_BY(mutex_);
    TimeSpan period_ GUARDED_BY(mutex_);
    std::string periodText_ GUARDED_BY(mutex_);
    TimeSpan offset_ GUARDED_BY(mutex_);
    TimeSpan spread_ GUARDED_BY(mutex_);
    TimeSpan timeout_ GUARDED_BY(mutex_);
    int32_t jumpStartState_ GUARDED_BY(mutex_) = JUMP_START_NONE;
    TimeSpan retryDelay_ GUARDED_BY(mutex_);
    uint32_t maxConcurrent_ GUARDED_BY(mutex_) = 0;
    bool repetitive_ GUARDED_BY(mutex_) = false;
    bool started_ GUARDED_BY(mutex_) = false;
    bool dieWithParent_ GUARDED_BY(mutex_) = false;
    bool repeatWhileBusy_ GUARDED_BY(mutex_) = false;
};

// Orders by next run: true when a runs after b. The cron's queue keeps its
// job due first at the end with it.
bool runsLater(const SmartPointer<JobSpec>& a, const SmartPointer<JobSpec>& b);
// True when a runs before b; the crontab listing sorts with it.
bool runsEarlier(const SmartPointer<JobSpec>& a, const SmartPointer<JobSpec>& b);

}  // namespace Ulmaro
