#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

namespace UlmaroCorelib {

// A process-local lock, recursive for the thread that holds it, optionally
// non-blocking. Any thread may lock and unlock it; an unlock by a thread that
// does not hold it fails and changes nothing. Never destroy a lock that
// another thread holds.
class ThreadLock {
public:
    ThreadLock() = default;
    virtual ~ThreadLock();
    ThreadLock(const ThreadLock&) = delete;
    ThreadLock& operator=(const ThreadLock&) = delete;

    // True when the caller now holds the lock; a non-blocking call returns
    // false at once when another thread holds it.
    bool lock(bool blocking = true);
    // True when the caller held the lock (one level released).
    bool unlock();

    // The holder's thread id, 0 when free.
    uint32_t getOwner() const { return owner_.load(std::memory_order_acquire); }
    // The holder's depth; meaningful to the holder only.
    uint32_t getCount() const { return count_; }

private:
    bool lockNested();
    bool enterSection(bool blocking);
    bool isOwnedByCaller() const;
    bool unlockNested();

    // The lock itself, held from lock to unlock across calls: the analysis
    // leaves it alone.
    std::mutex section_;
    // Set by the first lock: an unlock before it fails.
    std::atomic<bool> initialised_{false};
    // Read by every thread to tell whether it holds the lock.
    std::atomic<uint32_t> owner_{0};
    // Written only by the thread inside section_.
    uint32_t count_ = 0;
};

}  // namespace UlmaroCorelib
