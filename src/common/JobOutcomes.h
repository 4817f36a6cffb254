#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/MetricsRegistry.h"
#include "platform/Mutex.h"

namespace Ulmaro {

// When each job's runs last ended well and last failed, by job name, for the
// metrics an alert compares. Jobs are few and named by the administrator;
// beyond kMaxJobs names a new one is not recorded. Safe from any thread.
class JobOutcomes {
public:
    static constexpr size_t kMaxJobs = 1000;

    JobOutcomes() = default;
    JobOutcomes(const JobOutcomes&) = delete;
    JobOutcomes& operator=(const JobOutcomes&) = delete;

    // A run of the job ended at whenSeconds (wall clock, since 1970).
    void record(const std::string& job, bool succeeded, int64_t whenSeconds);

    // One sample per job that has ended a run, labelled job_name="<name>"
    // ("job" is the label Prometheus gives every series of a scrape): the
    // time of its last success (or failure), 0 for never.
    std::vector<MetricSample> lastSuccesses() const;
    std::vector<MetricSample> lastFailures() const;

private:
    struct Outcome {
        int64_t lastSuccess = 0;
        int64_t lastFailure = 0;
    };

    std::vector<MetricSample> samples(int64_t Outcome::*field) const;

    mutable Platform::Mutex mutex_;  // guards jobs_
    std::map<std::string, Outcome> jobs_ GUARDED_BY(mutex_);
};

}  // namespace Ulmaro
