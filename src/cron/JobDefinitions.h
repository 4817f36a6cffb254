#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string>

#include "cron/CronJob.h"
#include "platform/Mutex.h"

namespace Ulmaro {

// The store of job definitions, by name. A name keeps its first definition;
// definitions are only ever added, each at an address of its own that stays
// valid for the life of the store, because jobs point into their operation
// lists. So a changed definition takes effect only when the process starts
// again. May be used from several threads.
class JobDefinitions {
public:
    JobDefinitions();
    ~JobDefinitions();
    JobDefinitions(const JobDefinitions&) = delete;
    JobDefinitions& operator=(const JobDefinitions&) = delete;

    // The store of the process; never destroyed. Process-wide, not the
    // Core's: a definition is never replaced and jobs point into it, so it
    // must outlive every cron and every core a restart of the core makes.
    static JobDefinitions& instance();

    // Stores the definition unless its name is taken; true when stored.
    bool add(CronJob&& definition);
    // The stored definition of that name, or nullptr.
    const CronJob* find(const std::string& name) const;
    size_t size() const;
    // Tests only: must not run while any job may still use a definition.
    void clearForTests();

private:
    mutable Platform::Mutex mutex_;  // guards definitions_
    std::map<std::string, std::unique_ptr<CronJob>> definitions_ GUARDED_BY(mutex_);
};

}  // namespace Ulmaro
