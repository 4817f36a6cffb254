#include "cron/CronJob.h"

namespace Ulmaro {

CronJob::CronJob(const std::string& name) : name_(name) {
    operations_.emplace_back(JobOperation::HEADER, std::vector<std::string>{name});
}

CronJob::~CronJob() = default;

void* CronJob::getJobData() const {
    // The list is only read through this address (operationsOf gives it back const).
    return const_cast<std::vector<JobOperation>*>(&operations_);
}

const std::vector<JobOperation>* CronJob::operationsOf(const void* jobData) {
    return static_cast<const std::vector<JobOperation>*>(jobData);
}

}  // namespace Ulmaro
