/*
 * Keeps job definitions in a map from name to a heap-held CronJob behind one mutex. add refuses a
 * name already present. find hands out a pointer that stays valid after the lock is let go,
 * because entries are never replaced and are removed only by clearForTests.
 */
#include "cron/JobDefinitions.h"

#include <utility>

#include "platform/MutexLock.h"

namespace Ulmaro {

JobDefinitions::JobDefinitions() = default;

JobDefinitions::~JobDefinitions() = default;

JobDefinitions& JobDefinitions::instance() {
    // Never destroyed: a job thread abandoned at the end of the process may
    // still read its definition.
    static JobDefinitions* const store = new JobDefinitions();
    return *store;
}

bool JobDefinitions::add(CronJob&& definition) {
    Platform::MutexLock hold(mutex_);
    // A taken name returns false before anything is moved, so the caller's definition is left as
    // it was.
    if (definitions_.count(definition.getName()) != 0) return false;
    auto stored = std::make_unique<CronJob>(std::move(definition));
    const std::string name = stored->getName();
    definitions_.emplace(name, std::move(stored));
    return true;
}

const CronJob* JobDefinitions::find(const std::string& name) const {
    Platform::MutexLock hold(mutex_);
    const auto found = definitions_.find(name);
    // The pointer outlives the lock only because nothing but clearForTests erases entries.
    return found == definitions_.end() ? nullptr : found->second.get();
}

size_t JobDefinitions::size() const {
    Platform::MutexLock hold(mutex_);
    return definitions_.size();
}

void JobDefinitions::clearForTests() {
    Platform::MutexLock hold(mutex_);
    definitions_.clear();
}

}  // namespace Ulmaro
