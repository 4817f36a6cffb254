#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/SmartComparisonPointer.h"
#include "common/SmartPointer.h"
#include "common/ThreadInstance.h"
#include "cron/CronEngine.h"
#include "cron/JobSpec.h"
#include "cron/ThreadSpec.h"

namespace Ulmaro {

class ConfReader;
class CronJob;
class LoggerCentre;

// The server's scheduler: its jobs in four collections (a queue of active
// jobs, inactive, special and removed jobs), read from the configuration's
// "jobs" entries, run from a main thread of its own about once a minute,
// listed and started on request, and stopped with or without their runs.
//
// May be used from several threads: every operation takes the cron's lock
// (held through a whole configureJobs, so a reconfiguration is one change as
// the main thread sees it). The state lives in a CronEngine that the main
// thread shares, so destroying the cron never frees what an abandoned loop
// still touches.
class Cron {
public:
    using ThreadFunction = ThreadSpec::ThreadFunction;
    using JobHandle = CronEngine::JobHandle;
    using JobList = CronEngine::JobList;

    // The built-in functions a job may name, in the order the cron takes them.
    static const char* const kBuiltinNames[4];

    // The server's functions a job may run: the thread function of "JobDef"
    // jobs (the job executor; its argument is the definition's operation
    // list, see CronJob::operationsOf) and the built-ins by name (argument
    // none). A job whose function is missing is not configured.
    struct JobFunctions {
        ThreadFunction executor;
        std::map<std::string, ThreadFunction> builtins;
    };

    // Throws CronException CR_MEM when no logging handle can be made. The
    // jobs count into the metrics given (the server's), else into metrics of
    // the cron's own. The loop keeps its cycle in the one given (the
    // previous core's cron's), else in one of its own. Its loop and its
    // thread jobs are timed by the services given (the core's).
    Cron(const SmartPointer<LoggerCentre>& centre, const SmartPointer<ConfReader>& confReader,
         JobFunctions functions = JobFunctions(), std::shared_ptr<ServerMetrics> metrics = nullptr,
         std::shared_ptr<CronCycle> cycle = nullptr,
         Platform::PlatformServices services = Platform::PlatformServices::process());
    virtual ~Cron();
    Cron(const Cron&) = delete;
    Cron& operator=(const Cron&) = delete;

    const ThreadFunction& getJobExecutor() const { return executor_; }
    // The cron's logging handle (module 5).
    const SmartPointer<LoggerUnit>& unit() const { return engine_->unit(); }

    // Main thread: start throws CronException CR_IS_RUNNING when started
    // before, CR_MEM without a logging handle.
    void start();
    // Asks the loop to end (kill: after stopping every run; restarting:
    // special runs are left to the destructor) and waits up to 120 s.
    void stop(bool restarting, bool kill);
    // The main thread's status (17 running), 24 without one.
    int32_t getThreadStatus();

    // Job definitions (the process-wide store).
    bool configureJobDefinitions();
    bool parseJobDefinitions(const std::string& text, const std::string& fileName);
    static const CronJob* findCronJob(const std::string& name);
    // Logs only.
    void clearJobStorage();

    // The reader of the configuration in force from now on (a new one per
    // configuration, never rebuilt in place); the jobs are read through it.
    void useConfiguration(const SmartPointer<ConfReader>& confReader);
    // The jobs of the configuration.
    void configureJobs();
    void configureJob(const std::string& name);

    // place (optional) receives where the job was found (CronEngine::FindPlace).
    JobHandle findJob(const std::string& name, int32_t* place = nullptr) { return engine_->findJob(name, place); }
    // 0 added (or kept out for a removed "WinSAR"/"AppUsage"), 8 name taken.
    int32_t addJob(const JobHandle& job, int32_t placement) { return engine_->addJob(job, placement); }
    // 1, 2, 3 erased from active, inactive, special; 9 not there.
    int32_t eraseJob(const std::string& name) { return engine_->eraseJob(name); }
    int32_t removeJob(const std::string& name) { return engine_->removeJob(name); }
    // 9 no such active job, 21 started, 22 not started; reason (optional)
    // receives why a job was not started.
    int32_t runJob(const std::string& name, std::string* reason = nullptr) { return engine_->runJob(name, reason); }
    // Copies of the handles: active ones due first first, then inactive, then special.
    JobList listCronTab(bool active, bool inactive, bool special) {
        return engine_->listCronTab(active, inactive, special);
    }
    JobList getRemovedJobs() { return engine_->getRemovedJobs(); }
    // Logs the queue (debug 5) and returns the text.
    std::string dumpQueue() { return engine_->dumpQueue(); }

    // The loop and its steps, callable by tests on their own thread.
    int32_t mainLoop() { return engine_->mainLoop(); }
    void checkActiveJobs() { engine_->checkActiveJobs(); }
    void reapJobs() { engine_->reapJobs(); }
    void reapJob(const SmartPointer<JobSpec>& job) { engine_->reapJob(job); }
    void startDueJob() { engine_->startDueJob(); }
    void pruneRemovedJobs() { engine_->pruneRemovedJobs(); }
    void sleepUntilNextCycle() { engine_->sleepUntilNextCycle(); }
    bool checkControl() { return engine_->checkControl(); }
    void killAllJobs() { engine_->killAllJobs(); }
    void killSpecialJob(const SmartPointer<JobSpec>& job) { engine_->killSpecialJob(job); }
    static void releaseJobLocks(JobSpec& job) { CronEngine::releaseJobLocks(job); }

    // The loop's cycle and alive flag: the status check clears the flag and
    // waits for the sleeping loop to raise it again.
    CronCycle& cycle() const { return engine_->cycle(); }
    bool isAlive() const { return engine_->cycle().alive.load() != 0; }
    void clearAlive() { engine_->cycle().alive.store(0); }
    // Where the last findJob found its job (CronEngine::FindPlace).
    uint8_t lastFindPlace() const { return engine_->lastFindPlace(); }

    int32_t getControl() const { return engine_->control().load(); }
    void setControl(int32_t control) { engine_->control() = control; }
    bool isRestarting() const { return engine_->restarting().load(); }

private:
    // Reads the job's keys below prefix into the job schedule (step by
    // step, each with its default).
    void readJobKeys(JobSpec& jobSpec, const std::string& prefix, bool replacing);

    std::shared_ptr<CronEngine> engine_;
    // Swapped and read under engine_->lock().
    SmartPointer<ConfReader> confReader_;
    // Written by the constructor only.
    const ThreadFunction executor_;
    const std::shared_ptr<ServerMetrics> metrics_;
    const Platform::PlatformServices services_;
    std::map<std::string, ThreadFunction> builtinFunctions_;
    // Made by start, destroyed by the destructor; used by the supervisor thread.
    std::unique_ptr<ThreadInstance> mainThread_;
};

// The name of the job that configureJobs puts back into the queue due at
// once: the bytes 0xAB "hello" 0xBB.
extern const char* const kHelloJobName;

}  // namespace Ulmaro
