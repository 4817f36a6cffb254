#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/MonopolyRegistry.h"
#include "common/Sleep.h"
#include "common/StopRequest.h"
#include "common/TimeSpan.h"
#include "cron/JobRandom.h"
#include "cron/JobSpec.h"
#include "cron/ThreadSpec.h"

namespace UlmaroTest {

// What a job run of the tests does, shared with the test: it waits for its
// release (or, when polite, for a stop request), then returns its code.
struct RunGate {
    std::atomic<bool> release{false};
    std::atomic<int32_t> code{0};
    std::atomic<bool> polite{false};
    std::atomic<int32_t> started{0};
    // Counted as each run's last touch of the gate: a test that saw a run's
    // thread end reads it before the gate goes, which orders the two.
    std::atomic<int32_t> finished{0};
    std::vector<std::string> locksToTake;
};

inline int32_t gatedRunBody(RunGate& gate) {
    for (const std::string& name : gate.locksToTake) {
        if (!Ulmaro::MonopolyRegistry::instance().monopolize(name)) return 99;
    }
    ++gate.started;
    while (!gate.release) {
        if (gate.polite && Ulmaro::isStopRequested()) return 7;
        if (gate.polite) {
            Ulmaro::sleepMilliseconds(60000);
        } else {
            std::this_thread::yield();
        }
    }
    return gate.code;
}

inline int32_t gatedRun(void* data) {
    auto* gate = static_cast<RunGate*>(data);
    const int32_t code = gatedRunBody(*gate);
    ++gate->finished;
    return code;
}

inline int32_t throwingRun(void*) { throw 42; }

// The random delays of one test: a sequence, the generator again afterwards.
class ScopedJobRandom {
public:
    explicit ScopedJobRandom(const std::vector<int32_t>& values) { Ulmaro::JobRandom::useSequence(values); }
    ~ScopedJobRandom() { Ulmaro::JobRandom::seed(1); }
    ScopedJobRandom(const ScopedJobRandom&) = delete;
    ScopedJobRandom& operator=(const ScopedJobRandom&) = delete;
};

// A job schedule with a period, locked and ready to run.
inline Ulmaro::SmartPointer<Ulmaro::ThreadSpec> lockedSpec(const std::string& name, RunGate* gate,
                                                          bool repetitive = true, int32_t maxConcurrent = 0) {
    Ulmaro::SmartPointer<Ulmaro::ThreadSpec> jobSpec(new Ulmaro::ThreadSpec(&gatedRun, gate));
    jobSpec->setName(name);
    jobSpec->setPeriod(Ulmaro::TimeSpan(3600));
    jobSpec->setRepetitive(repetitive);
    jobSpec->setMaxConcurrent(maxConcurrent);
    jobSpec->lock();
    return jobSpec;
}

}  // namespace UlmaroTest
