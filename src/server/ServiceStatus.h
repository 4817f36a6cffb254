#pragma once

#include <cstdint>
#include <vector>

#include "platform/Mutex.h"

namespace Ulmaro {

// Service states, controls and the service type, numbered as the service
// manager the program was designed for numbers them.
enum ServiceState : uint32_t {
    SERVICE_STOPPED = 1,
    SERVICE_START_PENDING = 2,
    SERVICE_STOP_PENDING = 3,
    SERVICE_RUNNING = 4,
};
constexpr uint32_t SERVICE_ACCEPT_STOP = 1;
constexpr uint32_t SERVICE_CONTROL_STOP = 1;
constexpr uint32_t SERVICE_WIN32_OWN_PROCESS = 0x10;

struct ServiceStatusRecord {
    uint32_t serviceType = SERVICE_WIN32_OWN_PROCESS;
    uint32_t currentState = SERVICE_STOPPED;
    uint32_t controlsAccepted = 0;
    uint32_t win32ExitCode = 0;
    uint32_t serviceSpecificExitCode = 0;
    uint32_t checkPoint = 0;
    uint32_t waitHint = 0;

    bool operator==(const ServiceStatusRecord&) const = default;
};

// The service's status record and checkpoint counter. systemd learns the
// service's state through its own notifications (CoreSupervisor), so a report is only recorded:
// every report is kept, in order, for whoever wants to see the sequence.
// Safe to use from several threads.
class ServiceStatus {
public:
    ServiceStatus() = default;
    ServiceStatus(const ServiceStatus&) = delete;
    ServiceStatus& operator=(const ServiceStatus&) = delete;

    // Stores the state, exit code and wait hint; the stop control is accepted
    // in every state but start-pending; a pending state takes the next
    // checkpoint, running and stopped take 0. Returns whether the report went
    // out (always).
    bool report(uint32_t state, uint32_t exitCode, uint32_t waitHint);

    ServiceStatusRecord current() const;
    std::vector<ServiceStatusRecord> reports() const;

private:
    mutable Platform::Mutex mutex_;  // guards record_, nextCheckPoint_, reports_
    ServiceStatusRecord record_ GUARDED_BY(mutex_);
    uint32_t nextCheckPoint_ GUARDED_BY(mutex_) = 1;
    std::vector<ServiceStatusRecord> reports_ GUARDED_BY(mutex_);
};

}  // namespace Ulmaro
