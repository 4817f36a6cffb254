/*
 * Keeps the service's latest status record under one mutex and appends a copy of it on each
 * report, so readers get either the current record or the whole ordered sequence.
 */
#include "server/ServiceStatus.h"

#include "platform/MutexLock.h"

namespace Ulmaro {

bool ServiceStatus::report(uint32_t state, uint32_t exitCode, uint32_t waitHint) {
    Platform::MutexLock hold(mutex_);
    record_.currentState = state;
    record_.win32ExitCode = exitCode;
    record_.waitHint = waitHint;
    record_.controlsAccepted = state == SERVICE_START_PENDING ? 0 : SERVICE_ACCEPT_STOP;
    // A run of start-pending, stop-pending, running takes checkpoints 1, 2, then 0, and the
    // counter is never reset.
    record_.checkPoint = (state == SERVICE_RUNNING || state == SERVICE_STOPPED) ? 0 : nextCheckPoint_++;
    reports_.push_back(record_);
    return true;
}

ServiceStatusRecord ServiceStatus::current() const {
    Platform::MutexLock hold(mutex_);
    return record_;
}

std::vector<ServiceStatusRecord> ServiceStatus::reports() const {
    Platform::MutexLock hold(mutex_);
    return reports_;
}

}  // namespace Ulmaro
