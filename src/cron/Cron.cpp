/*
 * Builds the cron's state in a CronEngine held by shared pointer, runs the engine's main loop on a
 * ThreadInstance, and turns the configuration's jobs entries into ThreadSpec schedules placed in
 * the engine's collections. The thread's lambda holds its own reference to the engine, so the
 * engine outlives the Cron while the loop still runs. stop and the destructor reach the loop only
 * through the engine's atomic control value: they write EXIT or KILL, and the loop answers with
 * CONTROL_ENDED. configureJobs holds the engine lock through configureJob, readJobKeys and addJob.
 */
#include "cron/Cron.h"

#include <new>
#include <utility>

#include "common/CronException.h"
#include "common/DateTime.h"
#include "common/Exception.h"
#include "common/JobException.h"
#include "common/Sleep.h"
#include "common/StringUtils.h"
#include "common/TimeSpan.h"
#include "cron/CronJob.h"
#include "cron/JobDefinitionLoader.h"
#include "cron/JobDefinitions.h"
#include "cron/ThreadSpec.h"
#include "logger/ConfReader.h"
#include "logger/ConfigKeys.h"
#include "logger/CronMessages.h"
#include "logger/ParamStream.h"
#include "platform/MutexLock.h"
#include "platform/StopShield.h"

namespace Ulmaro {

const char* const kHelloJobName = "\xAB" "hello" "\xBB";

// The constructor copies a function from JobFunctions::builtins only under one of these four
// names; any other key in that map is ignored, so a Function operation naming it is reported as
// unknown.
const char* const Cron::kBuiltinNames[4] = {"DataLoader", "Archiver", "AssetInfoParser", "GenerateClassvarMapping"};

namespace {

// Together with kStopWaitMilliseconds this bounds stop at 120 × 1000 = 120000 ms of polling: 50
// steps of 20 ms cover the first second, then at most 119 steps of one second follow.
constexpr int32_t kStopWaits = 120;
constexpr uint32_t kStopWaitMilliseconds = 1000;
// The first second is polled in short steps, so that a stop ends as soon as
// a loop that ends promptly has; a slow loop is polled once a second.
constexpr uint32_t kStopPollMilliseconds = 20;
// configureJob does not add a repetitive job whose period is under this many seconds; with no
// period key, the default of 0 s always falls below it.
constexpr int32_t kShortestPeriodSeconds = 60;

const char* boolText(bool value) { return value ? "true" : "false"; }

}  // namespace

Cron::Cron(const SmartPointer<LoggerCentre>& centre, const SmartPointer<ConfReader>& confReader,
           JobFunctions functions, std::shared_ptr<ServerMetrics> metrics, std::shared_ptr<CronCycle> cycle,
           Platform::PlatformServices services)
    : confReader_(confReader),
      executor_(std::move(functions.executor)),
      metrics_(metrics ? std::move(metrics) : std::make_shared<ServerMetrics>()),
      services_(services) {
    // The unit is handed to the engine, which logs through it from then on; an allocation failure
    // is turned into CR_MEM, so callers see one cron exception type.
    SmartPointer<LoggerUnit> unit;
    try {
        unit = SmartPointer<LoggerUnit>(new LoggerUnit(centre, 5));
    } catch (const std::bad_alloc&) {
        ULMARO_THROW(CronException, CronException::CR_MEM, "");
    }
    engine_ = std::make_shared<CronEngine>(unit, std::move(cycle), services_);
    // Only the names a job may give.
    for (const char* name : kBuiltinNames) {
        const auto found = functions.builtins.find(name);
        // A name mapped to an empty function is skipped as well, so configureJob reports such an
        // operation as UNKNOWN_OPERATION instead of running an empty function.
        if (found != functions.builtins.end() && found->second) builtinFunctions_[name] = found->second;
    }
    unit->debug(1, "Cron: Created.");
    // The run state is set before any thread exists, so the control value is defined from
    // construction on.
    engine_->control() = CronEngine::CONTROL_RUN;
}

Cron::~Cron() {
    try {
        // The logger pointer is fetched once and checked before each use, because log() may yield
        // null.
        LoggerUnit* out = engine_->log();
        if (out != nullptr) out->debug(1, "Cron: Destroying...");
        if (mainThread_ != nullptr) {
            // With restarting false, any later killAllJobs on the still shared engine kills the
            // special runs instead of handing them over.
            engine_->restarting() = false;
            // An abandoned loop must end on its own: it sees the exit at its next check.
            engine_->control() = CronEngine::CRONTROL_EXIT;
            // The stop request makes the loop's sleeps return at once, so it soon reaches its
            // control check; the engine stays alive through the lambda's own reference.
            mainThread_->requestStop();
            mainThread_.reset();
        }
        // Emptying the collections here ends the job schedules now, even when the abandoned loop
        // keeps the engine itself alive.
        engine_->clear();
        confReader_ = SmartPointer<ConfReader>();
        if (out != nullptr) out->debug(1, "Cron: Destroyed.");
    } catch (...) {
        // Nothing may leave a destructor.
    }
}

void Cron::start() {
    // A Cron starts its loop once: only the destructor resets mainThread_, so a second start, even
    // after stop, throws CR_IS_RUNNING.
    if (mainThread_ != nullptr) ULMARO_THROW(CronException, CronException::CR_IS_RUNNING, "");
    LoggerUnit* out = engine_->log();
    if (out == nullptr) ULMARO_THROW(CronException, CronException::CR_MEM, "");
    out->debug(1, "Cron: Starting main loop.");
    const std::shared_ptr<CronEngine> engine = engine_;
    // The lambda captures the engine, not this, so the loop can run on after the Cron is
    // destroyed; an exception out of mainLoop ends the thread with 0, and that path does not set
    // CONTROL_ENDED.
    mainThread_ = std::make_unique<ThreadInstance>([engine]() -> int32_t {
        try {
            return engine->mainLoop();
        } catch (...) {
            return 0;
        }
    });
    out->debug(1, "Cron: Thread created.");
    // Set before execute, so the new thread's first control check sees the run state.
    engine_->control() = CronEngine::CONTROL_RUN;
    try {
        mainThread_->execute();
        out->debug(1, "Cron: Thread started.");
    } catch (const JobException& e) {
        out->debug(1, "Cron: " + e.getFullText());
    }
}

void Cron::stop(bool restarting, bool kill) {
    if (mainThread_ == nullptr) return;
    LoggerUnit* out = engine_->log();
    if (out != nullptr) out->debug(1, "Cron: Exititing from main loop.");
    // restarting is written before the control value: the loop reacts to KILL by calling
    // killAllJobs, which reads restarting to choose between killing and handing over the special
    // runs.
    engine_->restarting() = restarting;
    engine_->control() = kill ? CronEngine::CONTROL_KILL : CronEngine::CRONTROL_EXIT;
    // The loop sees the new control value at once instead of after its sleep step.
    mainThread_->interruptSleep();
    {
        // Not this thread's own waiting point: a stop request must not cut it short.
        Platform::StopShield shield;
        constexpr uint64_t bound = static_cast<uint64_t>(kStopWaits) * kStopWaitMilliseconds;
        uint64_t waited = 0;
        // The wait ends at the 120 s bound, when the loop reports CONTROL_ENDED, or when the
        // thread is no longer running, whichever comes first.
        while (waited < bound && engine_->control() != CronEngine::CONTROL_ENDED &&
               mainThread_->getStatus() == JobInstance::STATUS_RUNNING) {
            // Traced: waited 0, 20, …, 980 each take a 20 ms step, so the first second takes 50
            // polls; from waited 1000 on, each poll is a full second.
            const uint32_t step = waited < kStopWaitMilliseconds ? kStopPollMilliseconds : kStopWaitMilliseconds;
            sleepMilliseconds(step);
            waited += step;
        }
    }
    // Without a logger there is nothing to report; the outcome still shows through getControl and
    // getThreadStatus.
    if (out == nullptr) return;
    if (engine_->control() == CronEngine::CONTROL_ENDED) {
        out->debug(1, "Cron: Main loop was exited.");
    } else {
        out->warning(CronMessages::LOOP_NOT_ENDED);
    }
}

int32_t Cron::getThreadStatus() {
    if (mainThread_ == nullptr) return JobInstance::STATUS_UNREADABLE;
    return mainThread_->getStatus();
}

void Cron::useConfiguration(const SmartPointer<ConfReader>& confReader) {
    SmartPointer<ConfReader> before;
    {
        Platform::MutexLock hold(engine_->lock());
        before = confReader_;
        confReader_ = confReader;
    }
    // The reader may log as it goes: outside the lock.
    before.release();
}

bool Cron::configureJobDefinitions() {
    SmartPointer<ConfReader> reader;
    {
        Platform::MutexLock hold(engine_->lock());
        // The reader is copied under the lock and used after the lock is released, so a concurrent
        // useConfiguration cannot drop it mid-load and the loop is not held up while definitions
        // load.
        reader = confReader_;
    }
    if (reader.isNull()) return false;
    return JobDefinitionLoader(engine_->unit()).configure(*reader);
}

bool Cron::parseJobDefinitions(const std::string& text, const std::string& fileName) {
    return JobDefinitionLoader(engine_->unit()).parse(text, fileName);
}

const CronJob* Cron::findCronJob(const std::string& name) { return JobDefinitions::instance().find(name); }

void Cron::clearJobStorage() {
    if (LoggerUnit* out = engine_->log()) out->debug(1, "Clearing JobStorage.");
}

void Cron::configureJobs() {
    // The lock is held across every configureJob, each of which takes the same lock again, so the
    // lock has to be re-entrant for the thread holding it.
    Platform::MutexLock hold(engine_->lock());
    LoggerUnit* out = engine_->log();
    if (out != nullptr) out->debug(3, "Cron: Now configuring cron jobs...");
    std::vector<std::string> names;
    // Without a reader no job names are read, but the hello job and the metrics series below are
    // still handled.
    if (!confReader_.isNull()) confReader_->getSubObjects(ConfigKeys::kJobs, names);
    for (const std::string& name : names) {
        // Each job is configured in its own try, so a failing entry is logged and the remaining
        // jobs are still configured.
        try {
            configureJob(name);
        } catch (const Exception& e) {
            if (out != nullptr) out->debug(1, "Cron: " + e.getFullText());
        } catch (...) {
            if (out != nullptr) out->debug(1, "Cron: Unknown error while configuring job \"" + name + "\".");
        }
    }
    try {
        // The hello job is taken out, given a next run of DateTime() so it is due at once, and
        // re-added through addJob as an active job, whichever collection it was found in; its
        // schedule is unlocked only around setNextRun.
        const JobHandle hello = findJob(kHelloJobName);
        if (!hello.isNull()) {
            eraseJob(kHelloJobName);
            hello->unlock();
            hello->setNextRun(DateTime());
            hello->lock();
            addJob(hello, CronEngine::PLACE_ACTIVE);
        }
    } catch (const Exception& e) {
        if (out != nullptr) out->debug(1, "Cron: " + e.getFullText());
    }
    // Each job the cron holds now has its series, before its first run; a
    // job left out of the file keeps running, and so keeps its series.
    std::vector<std::string> held;
    // listCronTab copies active, inactive and special handles but not removed ones, so a removed
    // job's series is left out of this list.
    for (const SmartPointer<JobSpec>& job : listCronTab(true, true, true)) {
        if (!job.isNull()) held.push_back(job->getName());
    }
    metrics_->jobOutcomes().configure(held);
    if (out != nullptr) out->debug(3, "Cron: Finished configuring cron jobs.");
    if (LoggerUnit::getDebugLevel() == 5) dumpQueue();
}

void Cron::configureJob(const std::string& name) {
    Platform::MutexLock hold(engine_->lock());
    LoggerUnit* out = engine_->log();
    auto debugName = [&](int32_t level, const char* format) {
        if (out != nullptr) out->debug(level, format, ParamStream().appendString(name));
    };
    int32_t place = CronEngine::NOWHERE;
    const JobHandle existing = findJob(name, &place);
    // A started special job keeps its schedule; existing is non-null here, because findJob reports
    // SPECIAL only together with a found job.
    if (place == CronEngine::SPECIAL && existing->hasStarted()) {
        debugName(4, "Cron: Special job \"%s\" has already been started, and will therefore not be reconfigured.");
        return;
    }
    const std::string prefix = ConfigKeys::jobs(name) + ".";
    debugName(4, "Cron: Configuring job \"%s\".");
    // Without a reader nothing changes, and any existing job stays as it is.
    if (confReader_.isNull()) return;
    const ConfReader& reader = *confReader_;

    const std::string operationKey = prefix + "operation";
    std::string value;
    std::string kind;
    // An operation typed JobDef is tried first, then Function; with neither, ENTRY_MISSING is
    // logged and any existing schedule is kept.
    if (reader.getValue(operationKey, "JobDef", value, true) == ConfReader::CONF_OK) {
        kind = "jobdef";
    } else if (reader.getValue(operationKey, "Function", value) == ConfReader::CONF_OK) {
        kind = "function";
    } else {
        if (out != nullptr) out->warning(CronMessages::ENTRY_MISSING, ParamStream().appendString(operationKey));
        return;
    }
    if (out != nullptr) {
        out->debug(5, "Cron: Got %s \"%s\". Checking it...", ParamStream().appendString(kind).appendString(value));
        out->debug(5, "Cron: Mapping operation to %s...", ParamStream().appendString(kind));
    }
    ThreadFunction function;
    void* data = nullptr;
    // A JobDef runs the shared executor with the definition's job data as its argument; a Function
    // runs the built-in of that name with no data. Example: operation Function "Archiver" with no
    // Archiver given to the constructor leaves function empty.
    if (kind == "jobdef") {
        const CronJob* definition = findCronJob(value);
        if (definition != nullptr) {
            function = executor_;
            data = definition->getJobData();
        }
    } else {
        const auto found = builtinFunctions_.find(value);
        if (found != builtinFunctions_.end()) function = found->second;
    }
    if (!function) {
        if (out != nullptr) {
            out->error(CronMessages::UNKNOWN_OPERATION, ParamStream().appendString(operationKey).appendString(value));
        }
        return;
    }
    // The new schedule is built beside the existing one, which stays in its collection until
    // eraseJob below.
    SmartPointer<ThreadSpec> jobSpec(new ThreadSpec(function, data, metrics_, services_));
    if (out != nullptr) {
        out->debug(5, "Cron: Mapped operation \"%s\" to valid %s.", ParamStream().appendString(value).appendString(kind));
    }
    jobSpec->setOperationName(value);
    jobSpec->setName(name);
    debugName(5, "Cron: Created new job \"%s\"");
    if (!existing.isNull()) {
        // Only now that its successor exists: an early return leaves it runnable.
        existing->unlock();
        jobSpec->assign(*existing);
        // assign brings the old operation back; the job runs the new one.
        jobSpec->setOperationName(value);
        // Runs still going under the old schedule move to the new one, so the running check below
        // and later reaping see them.
        jobSpec->takeOverInstances(*existing);
    }
    debugName(5, "Cron: Job \"%s\" is a valid job.");
    // replacing tells readJobKeys to log when a running job turns non-repetitive.
    readJobKeys(*jobSpec, prefix, !existing.isNull());

    bool jumpStart = false;
    if (reader.getBool(prefix + "jump-start", jumpStart, true) != ConfReader::CONF_OK || !jumpStart) {
        debugName(4, "Cron: No jump-start-switch found for job \"%s\".");
    } else {
        debugName(4, "Cron: Check for Jumpstarting job \"%s\".");
        // Traced cases: a run still going sets nothing; a job found inactive is re-armed; a new
        // job (place NOWHERE) gets jumpStart; a job found active, special or removed is only
        // marked as jump-started.
        if (jobSpec->countRunning() > 0) {
            if (out != nullptr) out->debug(5, "Cron: Not setting the jump start now, as the application is already running");
        } else if (place == CronEngine::INACTIVE) {
            jobSpec->rearmJumpStart();
        } else if (existing.isNull()) {
            jobSpec->jumpStart();
        } else {
            jobSpec->markJumpStarted();
        }
    }
    // Only a repetitive job is reset before loadRunTime; a non-repetitive one keeps the state that
    // assign copied.
    if (jobSpec->isRepetitive()) jobSpec->reset();
    jobSpec->loadRunTime();

    bool active = true;
    int32_t placement = CronEngine::PLACE_ACTIVE;
    // active false wins even for a non-repetitive job, which then goes inactive; otherwise a
    // non-repetitive job is special and a repetitive one active.
    if (reader.getBool(prefix + "active", active, true) == ConfReader::CONF_OK && !active) {
        placement = CronEngine::PLACE_INACTIVE;
    } else if (!jobSpec->isRepetitive()) {
        placement = CronEngine::PLACE_SPECIAL;
    }
    jobSpec->lock();
    debugName(4, "Cron: Finished configuring job \"%s\".");
    // The old job leaves its collection before the period check, so a period under 60 s leaves the
    // name in none of the collections, its runs having moved to the dropped new schedule.
    if (!existing.isNull()) eraseJob(name);
    if (jobSpec->isRepetitive() && jobSpec->getPeriod().getSeconds() < kShortestPeriodSeconds) {
        if (out != nullptr) out->warning(CronMessages::PERIOD_TOO_SHORT, ParamStream().appendString(name));
        return;
    }
    addJob(JobHandle(SmartPointer<JobSpec>(jobSpec)), placement);
}

void Cron::readJobKeys(JobSpec& jobSpec, const std::string& prefix, bool replacing) {
    const ConfReader& reader = *confReader_;
    LoggerUnit* out = engine_->log();
    const std::string name = jobSpec.getName();
    auto fallback = [&](const char* format, ParamStream value) {
        if (out != nullptr) out->debug(4, format, ParamStream().appendString(name).appendStream(value));
    };
    // Only the defaults of these keys may throw, and are then skipped.
    auto guarded = [&](const auto& work) {
        try {
            work();
        } catch (const Exception&) {
        }
    };
    // Sets a time-span key from the configuration or from its default; a configured value the
    // setter rejects is not guarded and leaves configureJob by exception, which configureJobs logs
    // before going on.
    auto timeSpanKey = [&](const char* key, void (JobSpec::*setter)(const TimeSpan&), int32_t defaultSeconds,
                           const char* format) {
        TimeSpanFields fields;
        if (reader.getTimeSpan(prefix + key, fields, true) == ConfReader::CONF_OK) {
            (jobSpec.*setter)(TimeSpan(fields));
            return;
        }
        guarded([&] {
            const TimeSpan value(defaultSeconds);
            (jobSpec.*setter)(value);
            fallback(format, ParamStream().appendString(value.toString()));
        });
    };

    std::string description;
    if (reader.getString(prefix + "description", description, true, false, true) == ConfReader::CONF_OK) {
        jobSpec.setDescription(description);
    } else {
        jobSpec.setDescription("");
        fallback("Cron: No description found for job \"%s\". Using \"%s\".", ParamStream().appendString(""));
    }
    // Period defaults to 0 s: a repetitive job without a period key is refused later by the 60 s
    // check.
    timeSpanKey("period", &JobSpec::setPeriod, 0, "Cron: No period found for job \"%s\". Using %s.");
    std::string periodText;
    // The configured text is kept too, trimmed, but only when the period key reads as a TimeSpan.
    if (reader.getValue(prefix + "period", "TimeSpan", periodText, true) == ConfReader::CONF_OK) {
        jobSpec.setPeriodText(trimCopy(periodText));
    }
    timeSpanKey("offset", &JobSpec::setOffset, 0, "Cron: No offset found for job \"%s\". Using %s.");
    timeSpanKey("spread", &JobSpec::setSpread, 0, "Cron: No spread found for job \"%s\". Using %s.");
    // Defaults for missing keys: 5 retries, a 5 s retry delay, a 30 s timeout, max-concurrent 0,
    // repetitive true and die-with-parent false.
    int32_t number = 0;
    if (reader.getInteger(prefix + "max-retry", number, true) == ConfReader::CONF_OK) {
        jobSpec.setMaxRetry(number);
    } else {
        jobSpec.setMaxRetry(5);
        fallback("Cron: No max-retreis found for job \"%s\". Using %i.", ParamStream().appendInt(5));
    }
    timeSpanKey("retry-delay", &JobSpec::setRetryDelay, 5, "Cron: No retry-delay found for job \"%s\". Using %s.");
    timeSpanKey("timeout", &JobSpec::setTimeout, 30, "Cron: No timeout found for job \"%s\". Using %s.");
    if (reader.getInteger(prefix + "max-concurrent", number, true) == ConfReader::CONF_OK) {
        jobSpec.setMaxConcurrent(number);
    } else {
        guarded([&] {
            jobSpec.setMaxConcurrent(0);
            fallback("Cron: No max-concurrent found for job \"%s\". Using %i.", ParamStream().appendInt(0));
        });
    }
    bool flag = false;
    if (reader.getBool(prefix + "repetitive", flag, true) == ConfReader::CONF_OK) {
        jobSpec.setRepetitive(flag);
        // Logged only when a running job is replaced by a non-repetitive one; the runs it took
        // over keep going.
        if (replacing && !flag && jobSpec.isRunning() && out != nullptr) {
            out->debug(3, "Cron: Job \"%s\" is not repetitive, it's running, and will therefore not be started again.",
                       ParamStream().appendString(name));
        }
    } else {
        jobSpec.setRepetitive(true);
        fallback("Cron: No repetitive-switch found for job \"%s\". Using %s.", ParamStream().appendString(boolText(true)));
    }
    if (reader.getBool(prefix + "die-with-parent", flag, true) == ConfReader::CONF_OK) {
        jobSpec.setDieWithParent(flag);
    } else {
        jobSpec.setDieWithParent(false);
        fallback("Cron: No die-with-parent-switch found for job \"%s\". Using %s.",
                 ParamStream().appendString(boolText(false)));
    }
    // flag still holds the die-with-parent value; it is reset because getBool's result is not
    // checked, so a missing or unreadable repeat-while-busy key means false.
    flag = false;
    reader.getBool(prefix + "repeat-while-busy", flag, true);
    jobSpec.setRepeatWhileBusy(flag);
}

}  // namespace Ulmaro
