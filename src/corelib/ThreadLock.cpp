/*
 * Implements a recursive lock on top of a std::mutex by recording the holding thread's id in
 * owner_ and its depth in count_. lock compares owner_ with the caller's id: a match only adds a
 * level, and any other caller goes through enterSection to take the mutex, blocking or not, before
 * it counts and records itself. unlock refuses until some lock has run and refuses any caller that
 * is not the owner. It releases the mutex only when the depth drops to zero. Trace lines go to
 * lockLogger at levels 8 and 6.
 */
#include "corelib/ThreadLock.h"

#include "corelib/Logger.h"
#include "platform/ThreadId.h"

namespace UlmaroCorelib {

namespace {

// The level test comes first, so that an untraced lock builds nothing.
bool traced(int32_t level) { return level <= maximumTraceLevel && lockLogger().isTraced(level); }

// The lock's address as a number, so trace lines can tell locks apart.
uint64_t addressOf(const ThreadLock* lock) { return reinterpret_cast<uintptr_t>(lock); }

}  // namespace

// The depth is cut to 1 so that a single unlock releases the mutex whatever the nesting; unlock
// still refuses when the destroying thread is not the owner, and exceptions are swallowed so
// destruction never throws.
ThreadLock::~ThreadLock() {
    try {
        if (count_ > 1) count_ = 1;
        if (count_ != 0) unlock();
    } catch (...) {
    }
}

bool ThreadLock::lock(bool blocking) {
    if (traced(8)) {
        ParamStream params;
        params.writeUInt64(addressOf(this)).writeString(blocking ? "blocking" : "non-blocking");
        lockLogger().trace8("ThreadLock::lock: Going to lock % (%)", params);
    }
    initialised_.store(true, std::memory_order_release);
    // owner_ equals a thread's id only while that thread holds the mutex, so a match means a
    // nested lock; taking the std::mutex again from the same thread is not allowed.
    const uint32_t me = Ulmaro::Platform::currentThreadId();
    const uint32_t owner = owner_.load(std::memory_order_acquire);
    if (owner == me) return lockNested();
    // A quick refusal from the owner seen now; when the lock frees between this read and try_lock,
    // enterSection still decides.
    if (owner != 0 && !blocking) {
        if (traced(8)) {
            ParamStream params;
            params.writeUInt(owner);
            lockLogger().trace8("ThreadLock::lock: Failed to lock - lock belongs to thread %", params);
        }
        return false;
    }
    if (!enterSection(blocking)) return false;
    ++count_;
    // The owner is published after the depth is counted, so a thread that sees itself in owner_
    // also sees its own count.
    owner_.store(me, std::memory_order_release);
    if (traced(8)) lockLogger().trace8("ThreadLock::lock: Locked");
    return true;
}

bool ThreadLock::lockNested() {
    ++count_;
    if (traced(8)) lockLogger().trace8("ThreadLock::lock: Already locked");
    return true;
}

bool ThreadLock::enterSection(bool blocking) {
    if (blocking) {
        section_.lock();
        return true;
    }
    if (section_.try_lock()) return true;
    if (traced(6)) lockLogger().trace6("ThreadLock::lock: FAILED TO LOCK");
    return false;
}

bool ThreadLock::isOwnedByCaller() const {
    const uint32_t owner = owner_.load(std::memory_order_acquire);
    if (owner == Ulmaro::Platform::currentThreadId()) return true;
    if (traced(8)) {
        ParamStream params;
        params.writeUInt(owner);
        lockLogger().trace8("ThreadLock::unlock: Cannot unlock - locked by other thread %", params);
    }
    return false;
}

bool ThreadLock::unlockNested() {
    // Releases one level: from depth 3 the holder keeps the mutex at depth 2, and only the step
    // from 1 to 0 releases it.
    if (--count_ > 0) {
        if (traced(8)) {
            ParamStream params;
            params.writeUInt(count_);
            lockLogger().trace8("ThreadLock::unlock: Nested locking (now at level % - actual unlock at zero)", params);
        }
        return true;
    }
    // Cleared before the mutex is released; in the other order, a thread taking the freed mutex
    // could set owner_ and then have it overwritten with 0.
    owner_.store(0, std::memory_order_release);
    section_.unlock();
    if (traced(8)) lockLogger().trace8("ThreadLock::unlock: Unlocked");
    return true;
}

bool ThreadLock::unlock() {
    if (traced(8)) {
        ParamStream params;
        params.writeUInt64(addressOf(this));
        lockLogger().trace8("ThreadLock::unlock: Going to unlock %", params);
    }
    // An unlock before any lock finds the flag unset and returns false without touching the mutex.
    if (!initialised_.load(std::memory_order_acquire)) return false;
    if (!isOwnedByCaller()) return false;
    return unlockNested();
}

}  // namespace UlmaroCorelib
