#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/MetricsRegistry.h"
#include "platform/Mutex.h"

namespace Ulmaro {

// When each job's runs last ended well and last failed, and how many did, by
// job name, for the metrics an alert compares. Every configured job has its
// series from its configuration on, so that alerts and panels have them
// before the first run. Jobs are few and named by the administrator; beyond
// kMaxJobs names a new one is not recorded. Safe from any thread.
class JobOutcomes {
public:
    static constexpr size_t kMaxJobs = 1000;

    JobOutcomes() = default;
    JobOutcomes(const JobOutcomes&) = delete;
    JobOutcomes& operator=(const JobOutcomes&) = delete;

    // A run of the job ended at whenSeconds (wall clock, since 1970).
    void record(const std::string& job, bool succeeded, int64_t whenSeconds);
    // The jobs configured now: a new one has its series at once (times and
    // counts 0); one no longer configured loses them; the others keep theirs.
    void configure(const std::vector<std::string>& jobs);

    // One sample per job that has ended a run, labelled job_name="<name>"
    // ("job" is the label Prometheus gives every series of a scrape): the
    // time of its last success (or failure), 0 for never.
    std::vector<MetricSample> lastSuccesses() const;
    std::vector<MetricSample> lastFailures() const;
    // Two samples per job, labelled job_name and outcome ("success",
    // "failure"): the runs that ended so.
    std::vector<MetricSample> runCounts() const;

private:
    struct Outcome {
        int64_t lastSuccess = 0;
        int64_t lastFailure = 0;
        int64_t successes = 0;
        int64_t failures = 0;
    };

    std::vector<MetricSample> samples(int64_t Outcome::*field) const;

    mutable Platform::Mutex mutex_;  // guards jobs_
    std::map<std::string, Outcome> jobs_ GUARDED_BY(mutex_);
};

}  // namespace Ulmaro
