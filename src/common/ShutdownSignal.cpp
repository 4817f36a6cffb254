/*
 * Answers whether the resource "signal" reads "shutdown". One process-wide state behind a mutex
 * caches the answer, so callers on every thread share a single read at most every 2 seconds.
 */
#include "common/ShutdownSignal.h"

#include <cstdint>
#include <string>

#include "common/Resources.h"
#include "platform/Clock.h"
#include "platform/Mutex.h"
#include "platform/MutexLock.h"

namespace Ulmaro::ShutdownSignal {

namespace {

constexpr int64_t kSignalReadIntervalMs = 2000;

struct SignalState {
    Platform::Mutex mutex;  // guards the members below
    bool read GUARDED_BY(mutex) = false;
    int64_t lastReadMs GUARDED_BY(mutex) = 0;
    bool shutdown GUARDED_BY(mutex) = false;
};

SignalState& signalState() {
    static SignalState state;
    return state;
}

}  // namespace

bool isShutdownSignalled() {
    SignalState& state = signalState();
    Platform::MutexLock lock(state.mutex);
    const int64_t now = Platform::currentClock().monotonicMilliseconds();
    // The first call reads at once. Later calls reread only after 2000 ms of steady time have
    // passed since the last read.
    if (!state.read || now - state.lastReadMs >= kSignalReadIntervalMs) {
        std::string signal;
        // A failed read counts as no stop.
        state.shutdown = getResource("signal", signal) == 0 && signal == "shutdown";
        state.lastReadMs = now;
        state.read = true;
    }
    return state.shutdown;
}

void resetForTesting() {
    SignalState& state = signalState();
    Platform::MutexLock lock(state.mutex);
    state.read = false;
    state.shutdown = false;
}

}  // namespace Ulmaro::ShutdownSignal
