#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "platform/Mutex.h"
#include "platform/NamedLock.h"

namespace Ulmaro {

// The program's exclusive lock, in one of two modes chosen at construction:
// - unnamed: process-local and recursive; the owning thread may take it again
//   and gives back each level with its own relax;
// - named: machine-wide by name, never waits inside the system (enforce fails
//   at once when the name is taken, in this process or another); levels are
//   counted per object, not per thread.
// Nothing here throws.
class Monopoly {
public:
    Monopoly();
    // The name is kept with every '/' and '\' replaced by '_'.
    explicit Monopoly(const std::string& name);
    // Named: frees the name whatever the level. Unnamed: sets the closing flag,
    // gives pollers 10 ms to notice, then frees levels the destroying thread holds.
    virtual ~Monopoly();
    Monopoly(const Monopoly&) = delete;
    Monopoly& operator=(const Monopoly&) = delete;

    // Takes one level: an unnamed lock waits, a named one never does.
    bool enforce();
    // Takes one level of an unnamed lock without waiting; fails at once for a
    // named lock. closing reports that the lock is being destroyed.
    bool tryEnforce(bool& closing);
    // Takes one level, trying every 10 ms; 0 means enforce (for an unnamed
    // lock: wait without limit).
    bool enforceWithin(uint64_t milliseconds);
    // Gives one level back; true when nothing is held. A named lock frees its
    // name at its last level, whichever thread calls. An unnamed lock refuses
    // (false) a thread that does not own it.
    bool relax();

    bool isNamed() const { return named_; }
    const std::string& getName() const { return name_; }

private:
    bool enforceNamed();
    bool relaxNamed();
    bool relaxUnnamed();

    const bool named_;
    const std::string name_;

    // Unnamed mode. section_ is the lock itself, held from enforce to relax
    // across calls, so it guards no member and the analysis leaves it alone.
    std::recursive_mutex section_;
    std::atomic<uint32_t> owner_{0};
    std::atomic<uint32_t> level_{0};
    std::atomic<bool> closing_{false};

    // Named mode: the level and the system lock, shared by the threads that use the object.
    Platform::Mutex namedGuard_;
    uint32_t namedLevel_ GUARDED_BY(namedGuard_) = 0;
    Platform::NamedLock systemLock_ GUARDED_BY(namedGuard_);
};

}  // namespace Ulmaro
