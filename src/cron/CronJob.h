#pragma once

#include <string>
#include <vector>

#include "cron/JobOperation.h"

namespace Ulmaro {

// One job definition: its name and its operations, the header (code 0, the
// name as its only argument) first, then the operations in file order.
// Filled by the parser, then kept unchanged in the store of definitions for
// the life of the process; a job's data points at its operation list.
// A stored definition may be read from several threads.
class CronJob {
public:
    // Starts with the header operation.
    explicit CronJob(const std::string& name);
    virtual ~CronJob();
    CronJob(CronJob&&) noexcept = default;
    CronJob& operator=(CronJob&&) noexcept = default;
    CronJob(const CronJob&) = delete;
    CronJob& operator=(const CronJob&) = delete;

    const std::string& getName() const { return name_; }
    const std::vector<JobOperation>& getOperations() const { return operations_; }
    void addOperation(JobOperation&& operation) { operations_.push_back(std::move(operation)); }

    // The data of a job that runs this definition: the address of its
    // operation list, which the job executor reads back with operationsOf.
    void* getJobData() const;
    static const std::vector<JobOperation>* operationsOf(const void* jobData);

private:
    std::string name_;
    std::vector<JobOperation> operations_;
};

}  // namespace Ulmaro
