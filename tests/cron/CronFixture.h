#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "CronTestSupport.h"
#include "common/TimeSpan.h"
#include "cron/Cron.h"
#include "cron/JobDefinitions.h"
#include "logger/ConfReader.h"
#include "common/TimeTestSupport.h"
#include "support/ConfText.h"
#include "support/FakeClock.h"
#include "support/LogCapture.h"
#include "support/ScopedTimeZone.h"
#include "support/TempDir.h"
#include "support/TempRegistry.h"
#include "support/ThreadEnd.h"

namespace UlmaroTest {

// The server's functions as the tests register them: they count their runs
// and return at once.
inline std::atomic<int32_t> executorRuns{0};
inline std::atomic<int32_t> builtinRuns{0};
inline int32_t fakeExecutor(void*) {
    ++executorRuns;
    return 0;
}
inline int32_t fakeBuiltin(void*) {
    ++builtinRuns;
    return 0;
}

// The fake functions as a cron takes them.
inline Ulmaro::Cron::JobFunctions fakeJobFunctions() {
    Ulmaro::Cron::JobFunctions functions;
    functions.executor = &fakeExecutor;
    for (const char* name : Ulmaro::Cron::kBuiltinNames) functions.builtins[name] = &fakeBuiltin;
    return functions;
}

// A cron over a captured log, a pinned zone, a resource store of its own,
// seeded delays and the fake functions; the definition "Send" is stored.
// Every run a test starts through a gate ends before the gate goes.
class CronFixture : public ::testing::Test {
protected:
    CronFixture() : zone_(ScopedTimeZone::rule("+00:00")), random_({}) {
        Ulmaro::JobDefinitions::instance().clearForTests();
        reader_ = Ulmaro::SmartPointer<Ulmaro::ConfReader>(new Ulmaro::ConfReader(capture_.centre()));
        executorRuns = 0;
        builtinRuns = 0;
    }

    ~CronFixture() override {
        endRuns();
        Ulmaro::JobDefinitions::instance().clearForTests();
    }

    // Drops the cron and waits for every remembered run to end; a fixture
    // whose runs use its own members calls it from its destructor.
    void endRuns() {
        cron_.reset();
        for (RunGate* gate : {&gate_, &second_}) gate->release = true;
        for (const uint32_t id : threads_) EXPECT_TRUE(waitUntilThreadGone(id));
        threads_.clear();
        for (RunGate* gate : {&gate_, &second_}) gate->finished.load();
    }

    Ulmaro::Cron& cron() {
        if (cron_ == nullptr) {
            cron_ = std::make_unique<Ulmaro::Cron>(capture_.centre(), reader_, functions_, metrics_);
            cron_->parseJobDefinitions("Send {\nsendfiles \"x\"\n}\n", "jobs.def");
        }
        return *cron_;
    }

    // A locked job schedule over the gate, due at the given second.
    Ulmaro::SmartPointer<Ulmaro::JobSpec> job(const std::string& name, int64_t due, RunGate* gate = nullptr,
                                              bool repetitive = true, int32_t maxConcurrent = 0) {
        Ulmaro::SmartPointer<Ulmaro::ThreadSpec> jobSpec = lockedSpec(name, gate != nullptr ? gate : &gate_,
                                                                  repetitive, maxConcurrent);
        jobSpec->setNextRun(Ulmaro::DateTime(static_cast<int32_t>(due)));
        return Ulmaro::SmartPointer<Ulmaro::JobSpec>(jobSpec);
    }
    static Ulmaro::Cron::JobHandle handle(const Ulmaro::SmartPointer<Ulmaro::JobSpec>& jobSpec) {
        return Ulmaro::Cron::JobHandle(jobSpec);
    }

    // Remembers the threads of a job's runs, to wait for them at the end.
    void remember(const Ulmaro::SmartPointer<Ulmaro::JobSpec>& jobSpec) {
        if (jobSpec->getKind() != Ulmaro::JobSpec::KIND_THREAD) return;
        for (const auto& instance : static_cast<Ulmaro::ThreadSpec&>(*jobSpec).getInstances()) {
            threads_.push_back(instance->getThreadId());
        }
    }

    static std::vector<std::string> names(const Ulmaro::Cron::JobList& jobs) {
        std::vector<std::string> out;
        for (const auto& jobSpec : jobs) out.push_back(jobSpec->getName());
        return out;
    }

    // Writes the configuration: a "jobs" entry holding the given job entries.
    void configure(const std::string& jobs) {
        ASSERT_TRUE(reader_->buildTree(dir_.write("server.conf", confEntry("jobs", "FileName", dir_.file("jobs.def"), jobs))));
    }

    // The debug lines that contain the fragment, in order.
    int32_t countDebug(const std::string& fragment) const {
        int32_t count = 0;
        for (const std::string& line : capture_.debugLines()) {
            if (line.find(fragment) != std::string::npos) ++count;
        }
        return count;
    }

    ScopedTimeZone zone_;
    TempRegistry registry_;
    TempDir dir_;
    LogCapture capture_;
    ScopedJobRandom random_;
    Ulmaro::SmartPointer<Ulmaro::ConfReader> reader_;
    // What a cron made by cron() runs.
    Ulmaro::Cron::JobFunctions functions_ = fakeJobFunctions();
    // What the cron's jobs count into, as a server's would.
    const std::shared_ptr<Ulmaro::ServerMetrics> metrics_ = std::make_shared<Ulmaro::ServerMetrics>();
    RunGate gate_;
    RunGate second_;
    std::vector<uint32_t> threads_;
    std::unique_ptr<Ulmaro::Cron> cron_;
};

// The time the cron tests start at: 2018-06-06 10:00:00 UTC.
inline const int64_t kCronTestStart = utc(2018, 6, 6, 10, 0, 0);

// The fixture on a fake clock standing at kCronTestStart.
class FakeClockCronFixture : public CronFixture {
protected:
    ~FakeClockCronFixture() override { endRuns(); }

    FakeClock clock_{kCronTestStart * 1000};
};

// A locked hourly job schedule without runs, whose steps a test double
// overrides where it needs to.
class StubSpec : public Ulmaro::JobSpec {
public:
    explicit StubSpec(const std::string& name) {
        setName(name);
        setPeriod(Ulmaro::TimeSpan(3600));
        setRepetitive(true);
        lock();
    }
    int32_t run() override {
        computeNextRun(false);
        return 0;
    }
    int32_t start() override { return 0; }
    bool isProcess() const override { return false; }
    std::vector<Ulmaro::JobKillReport> killInstances(uint32_t) override { return {}; }
    void checkInstances(std::vector<Ulmaro::JobKillReport>*) override {}
    int32_t collectFinished(std::vector<Ulmaro::InstanceResult>&) override { return 0; }
    bool hasInstances() override { return false; }
    int32_t countRunning() override { return 0; }
    void takeOverInstances(Ulmaro::JobSpec&) override {}
};

}  // namespace UlmaroTest
