/*
 * Keeps one process-wide Generator behind a mutex. next either replays the test sequence in a loop
 * or advances a 32-bit linear congruential state and returns 15 of its bits. seed and useSequence
 * switch between these two modes and reset the position.
 */
#include "cron/JobRandom.h"

#include <algorithm>

#include "platform/Mutex.h"
#include "platform/MutexLock.h"

namespace Ulmaro {

namespace {

constexpr uint32_t kInitialSeed = 1;

struct Generator {
    Platform::Mutex mutex;  // guards every member below
    uint32_t state GUARDED_BY(mutex) = kInitialSeed;
    std::vector<int32_t> sequence GUARDED_BY(mutex);
    size_t position GUARDED_BY(mutex) = 0;
};

// A function-local static is built on first call, and that construction is thread-safe, so no
// start-up order matters.
Generator& generator() {
    static Generator instance;
    return instance;
}

}  // namespace

int32_t JobRandom::next() {
    Generator& g = generator();
    Platform::MutexLock hold(g.mutex);
    if (!g.sequence.empty()) {
        const int32_t value = g.sequence[g.position];
        // With three values, next gives them in order and then starts again: positions 0, 1, 2, 0.
        g.position = (g.position + 1) % g.sequence.size();
        return value;
    }
    // A linear congruential step; the high bits are the better ones.
    g.state = g.state * 214013u + 2531011u;
    // Unsigned arithmetic wraps modulo 2^32. From state 1 the step gives 2745024, and 2745024 >>
    // 16 is 41, so the first value after the initial seed is 41.
    return static_cast<int32_t>((g.state >> 16) & static_cast<uint32_t>(kMaximum));
}

void JobRandom::seed(uint32_t value) {
    Generator& g = generator();
    Platform::MutexLock hold(g.mutex);
    g.state = value;
    g.sequence.clear();
    g.position = 0;
}

void JobRandom::useSequence(const std::vector<int32_t>& values) {
    Generator& g = generator();
    Platform::MutexLock hold(g.mutex);
    g.sequence.clear();
    // For example, -5 becomes 0 and 40000 becomes 32767.
    for (const int32_t value : values) g.sequence.push_back(std::clamp(value, 0, kMaximum));
    g.position = 0;
}

}  // namespace Ulmaro
