/*
 * Keeps the cron's jobs in four collections guarded by mutex_: a priority queue of active jobs
 * ordered by next run, and lists of inactive, special and removed jobs. The public operations look
 * jobs up by name and move them between the collections. mainLoop runs on the cron's own thread
 * and repeats checkActiveJobs, pruneRemovedJobs, sleepUntilNextCycle and checkControl until the
 * control value leaves the run state, then answers with CONTROL_ENDED. The control and restarting
 * values are written by other threads and read by the loop. Work that can block, such as reaping,
 * killing and releasing schedules, runs on copied handle lists outside the lock.
 */
#include "cron/CronEngine.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "common/DateTime.h"
#include "common/Exception.h"
#include "common/JobException.h"
#include "common/MonopolyRegistry.h"
#include "common/Sleep.h"
#include "common/StopRequest.h"
#include "common/ThreadInstance.h"
#include "cron/CatchProcess.h"
#include "cron/CronJob.h"
#include "cron/ThreadSpec.h"
#include "logger/CronMessages.h"
#include "logger/ParamStream.h"
#include "platform/Clock.h"
#include "platform/MutexLock.h"
#include "platform/StopShield.h"

namespace Ulmaro {

namespace {

// The queue's key, read once per ordering: a run's end may move it meanwhile.
int64_t nextRunOf(const CronEngine::JobHandle& job) { return job->getNextRunSeconds(); }

// Builds the text logged for a failure that is not an Exception: the prefix, this source file's
// name and the line the caller passes in through __LINE__.
std::string unknownError(const char* prefix, int32_t line) {
    return std::string(prefix) + "Unknown error in file \"" + __FILE__ + "\", line " + std::to_string(line);
}

}  // namespace

// Without a shared cycle the engine keeps one of its own, whose fields start at zero.
CronEngine::CronEngine(const SmartPointer<LoggerUnit>& unit, std::shared_ptr<CronCycle> cycle,
                       Platform::PlatformServices services)
    : unit_(unit), cycle_(cycle ? std::move(cycle) : std::make_shared<CronCycle>()), services_(services) {}

CronEngine::~CronEngine() = default;

// Logs a message with one name parameter, only when a logger is available.
void CronEngine::debug(int32_t level, const char* format, const std::string& name) {
    if (LoggerUnit* out = log()) out->debug(level, format, ParamStream().appendString(name));
}

// Copies the queue's handles in storage order into a list that stays usable after the lock is
// released.
CronEngine::JobList CronEngine::handlesOf(const std::vector<JobHandle>& handles) {
    return JobList(handles.begin(), handles.end());
}

// The search order is active, inactive, special, removed, and the first name match wins;
// lastFindPlace_ is recorded even when place is null, and is NOWHERE with an empty handle when
// nothing matches.
CronEngine::JobHandle CronEngine::findJob(const std::string& name, int32_t* place) {
    Platform::MutexLock hold(mutex_);
    auto found = [&](int32_t where, const SmartPointer<JobSpec>& job) {
        lastFindPlace_ = static_cast<uint8_t>(where);
        if (place != nullptr) *place = where;
        return JobHandle(job);
    };
    for (const JobHandle& job : activeJobs_.elements()) {
        if (job->getName() == name) return found(ACTIVE, job);
    }
    const std::pair<int32_t, JobList*> lists[] = {{INACTIVE, &inactiveJobs_},
                                                  {SPECIAL, &specialJobs_},
                                                  {REMOVED, &removedJobs_}};
    for (const auto& [where, list] : lists) {
        for (const SmartPointer<JobSpec>& job : *list) {
            if (job->getName() == name) return found(where, job);
        }
    }
    lastFindPlace_ = NOWHERE;
    if (place != nullptr) *place = NOWHERE;
    return JobHandle();
}

int32_t CronEngine::addJob(const JobHandle& job, int32_t placement) {
    // findJob takes mutex_ again while it is held here, so the mutex has to be re-entrant.
    Platform::MutexLock hold(mutex_);
    const std::string name = job->getName();
    int32_t place = NOWHERE;
    const JobHandle existing = findJob(name, &place);
    // A name already active, inactive or special is refused with 8, and nothing is added.
    if (place == ACTIVE || place == INACTIVE ||
        place == SPECIAL) {
        return 8;
    }
    if (place == REMOVED) {
        const std::string operation = job->getOperationName();
        // A removed job running WinSAR or AppUsage is not replaced: 0 is returned, the new job is
        // not added, and the old one stays in the removed list until pruned.
        if (operation == "WinSAR" || operation == "AppUsage") {
            debug(4, "Cron: Existing job \"%s\" was NOT updated.", name);
            return 0;
        }
        // Otherwise the new job takes over the removed job's runs and the removed entry goes; the
        // iterator is valid because existing was found in removedJobs_ under this same lock.
        job->takeOverInstances(*existing);
        removedJobs_.erase(std::find_if(removedJobs_.begin(), removedJobs_.end(),
                                        [&](const SmartPointer<JobSpec>& old) { return old.isSameObject(existing); }));
        debug(4, "Cron: Existing job \"%s\" was updated.", name);
    }
    static const char* const kPlacementNames[] = {"active", "inactive", "special"};
    if (LoggerUnit* out = log()) {
        // A placement outside 0 to 2 is logged with an empty name.
        const char* placementName = placement >= 0 && placement <= 2 ? kPlacementNames[placement] : "";
        out->debug(4, "Cron: Adding %s job \"%s\".", ParamStream().appendCString(placementName).appendString(name));
    }
    if (placement == PLACE_ACTIVE) {
        activeJobs_.push(job, nextRunOf);
    } else if (placement == PLACE_INACTIVE) {
        inactiveJobs_.push_back(job);
    } else if (placement == PLACE_SPECIAL) {
        // A special job is stored as repetitive, its schedule unlocked only for that change.
        job->unlock();
        job->setRepetitive(true);
        job->lock();
        specialJobs_.push_back(job);
        // CatchProcess looks for a program an earlier run of this job left running; a process
        // found is attached to the last entry of a thread job's operation list before the job is
        // started below.
        SmartPointer<ProcessInstance> process = CatchProcess(*job, unit_);
        if (!process.isNull()) {
            const std::vector<JobOperation>* operations = nullptr;
            if (job->getKind() == JobSpec::KIND_THREAD) {
                operations = CronJob::operationsOf(static_cast<ThreadSpec&>(*job).getData());
            }
            // A built-in has no operation to hand it to: the process runs on untouched.
            if (operations != nullptr && !operations->empty()) operations->back().attachProcess(process);
        } else {
            debug(5, " Cron: CatchProcess returns NULL for Job %s", name);
        }
        // A special job is started as soon as it is added; a failed start is logged, the job stays
        // in the special list, and addJob still returns 0.
        try {
            if (job->start() == 2) debug(5, " Cron: Job %s max concurrent limit has been reached", name);
        } catch (const Exception& e) {
            if (LoggerUnit* out = log()) {
                out->error(CronMessages::START_FAILED, ParamStream().appendString(name).appendString(e.getCodeText()));
                out->debug(1, "Cron: " + e.getFullText());
            }
        }
    }
    return 0;
}

int32_t CronEngine::eraseJob(const std::string& name) {
    Platform::MutexLock hold(mutex_);
    // Only active, inactive and special jobs are erased; a removed job is not, and its name gives
    // 9.
    const std::vector<JobHandle>& active = activeJobs_.elements();
    for (size_t i = 0; i < active.size(); ++i) {
        if (active[i]->getName() == name) {
            debug(4, "Cron: Erasing active job \"%s\".", name);
            // The queue is erased by index into its element storage, found in the same locked
            // pass.
            activeJobs_.erase(i);
            return 1;
        }
    }
    const std::pair<JobList*, const char*> lists[] = {{&inactiveJobs_, "Cron: Erasing inactive job \"%s\"."},
                                                      {&specialJobs_, "Cron: Erasing special job \"%s\"."}};
    // result numbers the list being searched: 2 for inactive, then 3 for special after the
    // increment.
    int32_t result = 2;
    for (const auto& [list, text] : lists) {
        for (auto it = list->begin(); it != list->end(); ++it) {
            if ((*it)->getName() == name) {
                debug(4, text, name);
                list->erase(it);
                return result;
            }
        }
        ++result;
    }
    debug(4, "Cron: Attempted to erase job \"%s\", but it does not exist.", name);
    return 9;
}

int32_t CronEngine::removeJob(const std::string& name) {
    Platform::MutexLock hold(mutex_);
    debug(4, "Cron: Removing active job \"%s\".", name);
    // Only an active job is removed, and 1 is returned whether or not a job of that name was
    // found.
    const std::vector<JobHandle>& active = activeJobs_.elements();
    for (size_t i = 0; i < active.size(); ++i) {
        if (active[i]->getName() != name) continue;
        // A job with runs still going moves to removedJobs_, for pruneRemovedJobs to drop once
        // they end; one without runs is dropped at once. The push comes before erase because
        // active[i] refers into the queue's storage.
        if (active[i]->hasInstances()) {
            removedJobs_.push_back(active[i]);
        } else {
            debug(3, "Cron: Pruned job \"%s\".", name);
        }
        activeJobs_.erase(i);
        break;
    }
    return 1;
}

int32_t CronEngine::runJob(const std::string& name, std::string* reason) {
    auto refused = [&](int32_t status, const std::string& why) {
        if (reason != nullptr) *reason = why;
        return status;
    };
    Platform::MutexLock hold(mutex_);
    // Starts an active job now, outside its schedule: start's 0 gives 21, and 1 or any other value
    // gives 22 with a reason. Example: a job at its limit of 1 gets "1 run is still going, its
    // limit of concurrent runs".
    for (const JobHandle& job : activeJobs_.elements()) {
        if (job->getName() != name) continue;
        debug(3, "Cron: Running job \"%s\".", name);
        switch (job->start()) {
            case 0: return 21;
            case 1: return refused(22, "it does not repeat and was started before");
            default: {
                const uint32_t limit = job->getMaxConcurrent();
                return refused(22, std::to_string(limit) + (limit == 1 ? " run is" : " runs are") +
                                       " still going, its limit of concurrent runs");
            }
        }
    }
    return refused(9, "it is not an active job");
}

CronEngine::JobList CronEngine::listCronTab(bool active, bool inactive, bool special) {
    JobList jobs;
    {
        Platform::MutexLock hold(mutex_);
        // Elements are read from the end backwards, so the earliest due job comes first, in the
        // order dumpQueue prints; logging waits until the lock is released.
        if (active) jobs.insert(jobs.end(), activeJobs_.elements().rbegin(), activeJobs_.elements().rend());
        if (inactive) jobs.insert(jobs.end(), inactiveJobs_.begin(), inactiveJobs_.end());
        if (special) jobs.insert(jobs.end(), specialJobs_.begin(), specialJobs_.end());
    }
    if (LoggerUnit* out = log()) out->debug(3, "Cron: Listing cron tab.");
    return jobs;
}

CronEngine::JobList CronEngine::getRemovedJobs() {
    if (LoggerUnit* out = log()) out->debug(3, "Cron: Listing removed jobs.");
    Platform::MutexLock hold(mutex_);
    // Returns a copy taken under the lock.
    return removedJobs_;
}

std::string CronEngine::dumpQueue() {
    // Lines are joined with CR LF, each one as "  >  " followed by the next run and the name.
    std::string text = "Current job queue:\r\n";
    {
        Platform::MutexLock hold(mutex_);
        const std::vector<JobHandle>& active = activeJobs_.elements();
        for (auto it = active.rbegin(); it != active.rend(); ++it) {
            if (it != active.rbegin()) text += "\r\n";
            text += "  >  ";
            try {
                text += (*it)->getNextRun().toLocalString(false, false);
            } catch (const Exception&) {
                // The time is left out.
            }
            text += " " + (*it)->getName();
        }
    }
    if (LoggerUnit* out = log()) out->debug(5, "Cron: " + text);
    return text;
}

int32_t CronEngine::mainLoop() {
    bool goOn = true;
    while (goOn) {
        // Each step runs in its own try, so a failing step is logged with its source line and the
        // cycle still goes on.
        auto step = [&](const auto& work, int32_t line) {
            try {
                work();
            } catch (...) {
                if (LoggerUnit* out = log()) out->debug(1, unknownError("Cron: Mainthread : ", line));
            }
        };
        step([&] { checkActiveJobs(); }, __LINE__);
        step([&] { pruneRemovedJobs(); }, __LINE__);
        if (LoggerUnit* out = log()) out->debug(5, "Cron: Now sleeping for a while...");
        step([&] { sleepUntilNextCycle(); }, __LINE__);
        // goOn is cleared before checkControl, so a throw there ends the loop instead of repeating
        // it.
        goOn = false;
        step([&] { goOn = checkControl(); }, __LINE__);
        // A stop request to the thread itself ends it too: its sleeps return at once from now on.
        if (isStopRequested()) goOn = false;
    }
    // CONTROL_ENDED is what stop polls for; it is set on every way out of the loop, including a
    // stop request.
    control_ = CONTROL_ENDED;
    if (LoggerUnit* out = log()) out->debug(1, "Cron: Ended main loop.");
    return 0;
}

void CronEngine::checkActiveJobs() {
    LoggerUnit* out = log();
    if (out != nullptr) out->debug(5, "Cron: Checking active jobs...");
    {
        Platform::MutexLock hold(mutex_);
        // With no active jobs nothing is reaped or started, and cycle_->now keeps its previous
        // value.
        if (activeJobs_.empty()) return;
        if (out != nullptr) {
            out->debug(5, "Cron: There are currently %i active jobs.",
                       ParamStream().appendInt(static_cast<int32_t>(activeJobs_.size())));
        }
        // now is taken once per check, so every due test in this pass compares against the same
        // second.
        cycle_->now = DateTime().getSeconds();
    }
    try {
        // Reaping runs before the lock is taken again, so slow instance checks do not hold up the
        // public operations.
        reapJobs();
        Platform::MutexLock hold(mutex_);
        // Ended runs may have moved next runs (retries): the queue is sorted again.
        activeJobs_.sort(nextRunOf);
        if (activeJobs_.empty()) return;
        if (out != nullptr && LoggerUnit::getDebugLevel() >= 5) {
            const JobHandle& first = activeJobs_.top();
            out->debug(5, "Cron: Next job to be executed is %s, at %s.",
                       ParamStream().appendString(first->getName()).appendString(
                           first->getNextRun().toLocalString(false, true)));
        }
        // The due jobs leave the queue together and go back in one pass: each
        // starts at most once in a cycle, also when a next run held at the
        // last second of the range never passes now.
        // Taken by a look at every job, not from the end of the queue: a run
        // ending now may move its job's next run behind the others.
        const std::vector<JobHandle> due = activeJobs_.takeUpTo(cycle_->now, nextRunOf);
        // Example: with now at 1000 and next runs 990 and 1060, the 990 job is taken out, run
        // once, and pushed back under its new next run; the 1060 job stays queued.
        for (const JobHandle& job : due) runDueJob(job);
        activeJobs_.pushAll(due, nextRunOf);
        for (const JobHandle& job : due) {
            // A non-repetitive job that has started leaves the queue through removeJob, which
            // takes mutex_ again while it is held here.
            if (!job->isRepetitive() && job->hasStarted()) removeJob(job->getName());
        }
        if (!due.empty() && LoggerUnit::getDebugLevel() == 5) dumpQueue();
    } catch (...) {
        if (out != nullptr) {
            out->error(CronMessages::CHECK_FAILED);
            out->debug(1, unknownError("Cron: ", __LINE__));
        }
    }
}

void CronEngine::reapJobs() {
    // Reaping happens only in the run state; once EXIT or KILL is set, the runs are left to the
    // kill path.
    if (control_ != CONTROL_RUN) return;
    LoggerUnit* out = log();
    if (out != nullptr) out->debug(5, "Cron: Checking finished and timed out jobs...");
    JobList jobs;
    {
        Platform::MutexLock hold(mutex_);
        // The handles are copied under the lock, and each job is checked without it.
        jobs = handlesOf(activeJobs_.elements());
    }
    for (const SmartPointer<JobSpec>& job : jobs) reapJob(job);
    if (out != nullptr) out->debug(5, "Cron: Checking finished and timed out jobs completed");
}

void CronEngine::reportStopped(const std::vector<JobKillReport>& stopped) {
    for (const JobKillReport& report : stopped) {
        debug(3, "Cron: A run of job \"%s\" was stopped after its time-out.", report.jobName);
        // A kill report whose status is still TERMINATED is taken as a run that outlived the kill
        // wait, and is logged at level 1.
        if (report.status == JobInstance::STATUS_TERMINATED) {
            debug(1, "Cron: A run of job \"%s\" did not stop within 10 s; it was abandoned and may still be running.",
                  report.jobName);
        }
    }
}

void CronEngine::reapJob(const SmartPointer<JobSpec>& job) {
    LoggerUnit* out = log();
    const std::string name = job->getName();
    if (out != nullptr && LoggerUnit::getDebugLevel() >= 5) {
        out->debug(5, "Cron: Updating job %s (%i)", ParamStream().appendString(name).appendInt(job->getKind()));
    }
    std::vector<InstanceResult> results;
    std::vector<JobKillReport> stopped;
    try {
        // checkInstances stops the runs past their time-out and reports them; collectFinished
        // takes out the ended instances with their status.
        job->checkInstances(&stopped);
        job->collectFinished(results);
    } catch (JobException& e) {
        e.addTrace(__FILE__, __LINE__);
        if (out != nullptr) {
            out->error(CronMessages::REAP_FAILED, ParamStream().appendString(name).appendString(e.getCodeText()));
            out->debug(1, "Cron: " + e.getFullText());
        }
    }
    reportStopped(stopped);
    if (results.empty()) return;
    if (out != nullptr) {
        out->debug(4, "Cron: Destroyed %i instance(s) of job \"%s\".",
                   ParamStream().appendInt(static_cast<int32_t>(results.size())).appendString(name));
    }
    // The monopoly locks of ended threads are released only when at least one instance was
    // collected.
    MonopolyRegistry::instance().releaseEndedThreads();
    for (const InstanceResult& result : results) {
        switch (result.status) {
            case JobInstance::STATUS_ENDED:
                debug(5, "Cron: A finished instance of job \"%s\" was destroyed.", name);
                break;
            case JobInstance::STATUS_TERMINATED:
                debug(3, "Cron: A killed instance of job \"%s\" was destroyed.", name);
                break;
            case JobInstance::STATUS_NOT_STARTED:
                debug(3, "Cron: An instance of job \"%s\" that was never started was destroyed.", name);
                break;
            default:
                break;
        }
    }
}

void CronEngine::startDueJob() {
    // One-job form of checkActiveJobs: the top of the queue is run even if it is not yet due, then
    // goes back under its new next run.
    Platform::MutexLock hold(mutex_);
    if (activeJobs_.empty()) return;
    const JobHandle job = activeJobs_.top();
    activeJobs_.pop();
    runDueJob(job);
    activeJobs_.push(job, nextRunOf);
    if (!job->isRepetitive() && job->hasStarted()) {
        removeJob(job->getName());
        return;
    }
    if (LoggerUnit::getDebugLevel() == 5) dumpQueue();
}

void CronEngine::runDueJob(const JobHandle& job) {
    const std::string name = job->getName();
    LoggerUnit* out = log();
    debug(3, "Cron: Starting job \"%s\".", name);
    auto failed = [&](const std::string& reason, const std::string& detail) {
        if (out == nullptr) return;
        out->error(CronMessages::START_FAILED, ParamStream().appendString(name).appendString(reason));
        out->debug(1, detail);
    };
    try {
        // run's results: 0 started, 1 a non-repetitive job already started, 2 at its concurrency
        // limit; any other value passes silently.
        switch (job->run()) {
            case 0:
                debug(3, "Cron: Successfully started job \"%s\".", name);
                break;
            case 1:
                if (out != nullptr) out->error(CronMessages::NOT_REPEATED, ParamStream().appendString(name));
                debug(1, "Cron: The job \"%s\" is non-repetitive, and may not be started again.", name);
                break;
            case 2:
                if (out != nullptr) out->error(CronMessages::AT_LIMIT, ParamStream().appendString(name));
                debug(1, "Cron: The job \"%s\" is already running at max limit, and may not be started for a while.",
                      name);
                break;
            default:
                break;
        }
    } catch (const Exception& e) {
        failed(e.getCodeText(), "Cron: " + e.getFullText());
    } catch (const char* text) {
        failed(text, std::string("Cron: ") + text);
    } catch (const std::string& text) {
        failed(text, "Cron: " + text);
    } catch (...) {
        failed("Unknown", unknownError("Cron: ", __LINE__));
    }
}

void CronEngine::pruneRemovedJobs() {
    JobList jobs;
    {
        Platform::MutexLock hold(mutex_);
        // The checks run on a copy without the lock; a job is removed by identity, so an entry
        // that addJob already took out, or another job of the same name, is left alone.
        jobs = removedJobs_;
    }
    for (const SmartPointer<JobSpec>& job : jobs) {
        const std::string name = job->getName();
        debug(5, "Cron: Checking job \"%s\" for pruning...", name);
        std::vector<JobKillReport> stopped;
        // checkInstances applies time-outs to the runs of removed jobs as well, so they end and
        // the job can be pruned.
        job->checkInstances(&stopped);
        reportStopped(stopped);
        if (job->hasInstances()) continue;
        Platform::MutexLock hold(mutex_);
        const auto found = std::find_if(removedJobs_.begin(), removedJobs_.end(),
                                        [&](const SmartPointer<JobSpec>& own) { return own.isSameObject(job); });
        if (found != removedJobs_.end()) {
            removedJobs_.erase(found);
            debug(5, "Cron: Pruned job \"%s\".", name);
        }
    }
}

void CronEngine::sleepUntilNextCycle() {
    LoggerUnit* out = log();
    // span is kCycleSeconds, halved when the last wake check fell after second 30 of its minute.
    // Example: a last check at 1000 gives 1000 % 60 = 40, so the sleep is half a cycle.
    int32_t span = kCycleSeconds;
    if (cycle_->lastWakeCheck.load() % 60 > 30) {
        if (out != nullptr) out->debug(5, "Cron: Sleep less time to maintain period of Jobs");
        span = kCycleSeconds / 2;
    }
    // A start of 0 means none has been taken yet, so it becomes now; a start kept from a shared
    // cycle can put wakeUp in the past, and then the wait is skipped.
    if (cycle_->start.load() == 0) cycle_->start = DateTime().getSeconds();
    const DateTime wakeUp(static_cast<int32_t>(
        std::min<int64_t>(static_cast<int64_t>(cycle_->start.load()) + span, INT32_MAX)));
    if (out != nullptr && LoggerUnit::getDebugLevel() >= 5) {
        try {
            out->debug(5, "Cron: Now sleeping until %s.", ParamStream().appendString(wakeUp.toLocalString(false, false)));
        } catch (...) {
            // Only the text is lost.
        }
    }
    Platform::Clock& clock = services_.clock();
    // The wait is measured on the wall clock, and ends after the span in
    // steady time too, so that a clock set back cannot stop the cycles.
    const int64_t steadyEnd = clock.monotonicMilliseconds() + static_cast<int64_t>(span) * 1000;
    cycle_->lastWakeCheck = DateTime().getSeconds();
    // The wait also ends when control leaves the run state or a stop is requested; alive is raised
    // on every step, which the status check waits for.
    while (wakeUp.getSeconds() > cycle_->lastWakeCheck.load() && control_ == CONTROL_RUN &&
           clock.monotonicMilliseconds() < steadyEnd && !isStopRequested()) {
        cycle_->alive = 1;
        sleepMilliseconds(kSleepStepMilliseconds);
        cycle_->lastWakeCheck = DateTime().getSeconds();
    }
    // The next cycle is measured from the end of this sleep, not from when it was planned.
    cycle_->start = DateTime().getSeconds();
}

bool CronEngine::checkControl() {
    LoggerUnit* out = log();
    if (out != nullptr) out->debug(5, "Cron: Checking status...");
    // Only CONTROL_RUN keeps the loop going; STOP, EXIT, KILL and any unknown value end it, KILL
    // only after every run is killed.
    switch (control_.load()) {
        case CONTROL_RUN:
            if (out != nullptr) out->debug(5, "Cron: Status is CONTROL_RUN.");
            return true;
        case CRONTROL_STOP:
            if (out != nullptr) out->debug(1, "Cron: Received CRONTROL_STOP.");
            return false;
        case CRONTROL_EXIT:
            if (out != nullptr) out->debug(1, "Cron: Received CRONTROL_EXIT.");
            return false;
        case CONTROL_KILL:
            if (out != nullptr) out->debug(1, "Cron: Received CONTROL_KILL.");
            killAllJobs();
            return false;
        default:
            return false;
    }
}

// Kills each job's runs with a wait of milliseconds, releases the monopoly locks of its thread
// instances, and logs one line per kill report with stop result and status.
void CronEngine::killAll(const JobList& jobs, uint32_t milliseconds, const char* format) {
    for (const SmartPointer<JobSpec>& job : jobs) {
        const std::vector<JobKillReport> reports = job->killInstances(milliseconds);
        releaseJobLocks(*job);
        if (LoggerUnit* out = log()) {
            for (const JobKillReport& report : reports) {
                out->debug(4, format,
                           ParamStream()
                               .appendString(job->getName())
                               .appendInt(report.stopResult)
                               .appendInt(report.status));
            }
        }
    }
}

void CronEngine::killAllJobs() {
    JobList active;
    JobList inactive;
    JobList special;
    JobList removed;
    {
        // All four collections are copied in one locked step, so the kills below see one
        // consistent set and do not hold the lock.
        Platform::MutexLock hold(mutex_);
        active = handlesOf(activeJobs_.elements());
        inactive = inactiveJobs_;
        special = specialJobs_;
        removed = removedJobs_;
    }
    killAll(active, kActiveKillMilliseconds, "Cron: Killed active job \"%s\". Exit code: %i, Status: %i.");
    killAll(inactive, kActiveKillMilliseconds, "Cron: Killed inactive job \"%s\". Exit code: %i, Status: %i.");
    // restarting_ settles the special runs: they are killed on threads of their own when the cron
    // really stops, and handed over when a restart is under way.
    if (!restarting_) {
        std::vector<SmartPointer<ThreadInstance>> killers;
        // shared_from_this needs the engine to be owned by a shared_ptr; each killer holds that
        // pointer, so the engine stays valid even if every other owner lets go during the wait.
        const std::shared_ptr<CronEngine> self = shared_from_this();
        for (const SmartPointer<JobSpec>& job : special) {
            try {
                SmartPointer<ThreadInstance> killer(new ThreadInstance([self, job]() -> int32_t {
                    try {
                        self->killSpecialJob(job);
                    } catch (...) {
                        // Nothing may leave a thread.
                    }
                    return 0;
                }));
                killer->execute();
                killers.push_back(killer);
            } catch (...) {
                if (LoggerUnit* out = log()) out->debug(1, "Cron: A very annoying error.");
            }
        }
        // Not this thread's own waiting point: a stop request must not cut it short.
        Platform::StopShield shield;
        // The special jobs are killed in parallel and waited for together, polled every
        // kKillPollMilliseconds until no killer is running.
        while (std::any_of(killers.begin(), killers.end(), [](const SmartPointer<ThreadInstance>& killer) {
            return killer->getStatus() == JobInstance::STATUS_RUNNING;
        })) {
            sleepMilliseconds(kKillPollMilliseconds);
        }
    } else {
        // The next core re-attaches the programs of the special jobs; their
        // runs end now, and anything else they started ends with them.
        for (const SmartPointer<JobSpec>& job : special) {
            // Only thread schedules are handed over; other kinds are left as they are.
            if (job->getKind() == JobSpec::KIND_THREAD) static_cast<ThreadSpec&>(*job).handOverInstances();
        }
    }
    // Removed jobs go last, and then clear empties every collection.
    killAll(removed, kActiveKillMilliseconds, "Cron: Killed removed job \"%s\". Exit code: %i, Status: %i.");
    if (LoggerUnit* out = log()) out->debug(1, "Cron: Killed all running jobs.");
    clear();
}

void CronEngine::killSpecialJob(const SmartPointer<JobSpec>& job) {
    // Runs on a killer thread of killAllJobs, with the special kill wait kSpecialKillMilliseconds.
    const std::vector<JobKillReport> reports = job->killInstances(kSpecialKillMilliseconds);
    releaseJobLocks(*job);
    if (LoggerUnit* out = log()) {
        for (const JobKillReport& report : reports) {
            out->debug(4, "Cron: Killed \"%s\". Exit code: %i, Status: %i.",
                       ParamStream().appendString(job->getName()).appendInt(report.stopResult).appendInt(report.status));
        }
    }
}

void CronEngine::releaseJobLocks(JobSpec& job) {
    // Only thread schedules are handled, releasing the monopoly lock of each instance's thread id;
    // other kinds return at once.
    if (job.getKind() != JobSpec::KIND_THREAD) return;
    for (const SmartPointer<ThreadInstance>& instance : static_cast<ThreadSpec&>(job).getInstances()) {
        MonopolyRegistry::instance().releaseThread(instance->getThreadId());
    }
}

void CronEngine::clear() {
    PQueue<JobHandle> active;
    JobList inactive;
    JobList special;
    JobList removed;
    {
        Platform::MutexLock hold(mutex_);
        // The swap leaves the engine empty at once for other threads; the old contents go with
        // these locals when the function returns.
        std::swap(active, activeJobs_);
        inactive.swap(inactiveJobs_);
        special.swap(specialJobs_);
        removed.swap(removedJobs_);
    }
    // Released outside the lock: releasing a job schedule ends its runs.
}

}  // namespace Ulmaro
