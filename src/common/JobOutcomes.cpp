#include "common/JobOutcomes.h"

#include "platform/MutexLock.h"

namespace Ulmaro {

void JobOutcomes::record(const std::string& job, bool succeeded, int64_t whenSeconds) {
    Platform::MutexLock hold(mutex_);
    auto found = jobs_.find(job);
    if (found == jobs_.end()) {
        if (jobs_.size() >= kMaxJobs) return;
        found = jobs_.emplace(job, Outcome()).first;
    }
    (succeeded ? found->second.lastSuccess : found->second.lastFailure) = whenSeconds;
}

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
