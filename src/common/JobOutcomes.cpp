/*
 * Keeps each job's last success time, last failure time and run counts in a map ordered by name,
 * behind one mutex. record updates one job's entry and configure replaces the set of jobs. The
 * three readers copy every entry into metric samples under the same lock.
 */
#include "common/JobOutcomes.h"

#include <set>

#include "platform/MutexLock.h"

namespace Ulmaro {

void JobOutcomes::record(const std::string& job, bool succeeded, int64_t whenSeconds) {
    Platform::MutexLock hold(mutex_);
    auto found = jobs_.find(job);
    if (found == jobs_.end()) {
        // Once kMaxJobs names are held, a name not yet known is dropped silently, while a known
        // job is still updated.
        if (jobs_.size() >= kMaxJobs) return;
        found = jobs_.emplace(job, Outcome()).first;
    }
    Outcome& outcome = found->second;
    (succeeded ? outcome.lastSuccess : outcome.lastFailure) = whenSeconds;
    ++(succeeded ? outcome.successes : outcome.failures);
}

void JobOutcomes::configure(const std::vector<std::string>& jobs) {
    // The set drops duplicate names and is built before the lock is taken.
    const std::set<std::string> configured(jobs.begin(), jobs.end());
    Platform::MutexLock hold(mutex_);
    std::erase_if(jobs_, [&configured](const auto& entry) { return configured.count(entry.first) == 0; });
    for (const std::string& job : configured) {
        // The set yields names in sorted order, so once the cap is reached the alphabetically
        // later new names stay out; try_emplace leaves the counts of a job already present
        // untouched.
        if (jobs_.size() >= kMaxJobs) break;
        jobs_.try_emplace(job);
    }
}

std::vector<MetricSample> JobOutcomes::runCounts() const {
    std::vector<MetricSample> result;
    Platform::MutexLock hold(mutex_);
    result.reserve(2 * jobs_.size());
    for (const auto& [job, outcome] : jobs_) {
        result.push_back(MetricSample{{{"job_name", job}, {"outcome", "success"}}, static_cast<double>(outcome.successes)});
        result.push_back(MetricSample{{{"job_name", job}, {"outcome", "failure"}}, static_cast<double>(outcome.failures)});
    }
    return result;
}

// field picks which Outcome member each job's sample carries; lastSuccesses and lastFailures
// differ only in that member.
std::vector<MetricSample> JobOutcomes::samples(int64_t Outcome::*field) const {
    std::vector<MetricSample> result;
    Platform::MutexLock hold(mutex_);
    result.reserve(jobs_.size());
    for (const auto& [job, outcome] : jobs_) {
        result.push_back(MetricSample{{{"job_name", job}}, static_cast<double>(outcome.*field)});
    }
    return result;
}

std::vector<MetricSample> JobOutcomes::lastSuccesses() const { return samples(&Outcome::lastSuccess); }

std::vector<MetricSample> JobOutcomes::lastFailures() const { return samples(&Outcome::lastFailure); }

}  // namespace Ulmaro
