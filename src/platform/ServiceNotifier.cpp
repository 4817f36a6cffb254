/*
 * Forwards state lines and the watchdog query to libsystemd, and lets tests swap the notifier
 * through a process-wide ReplaceableService slot whose standard instance is a
 * SystemdServiceNotifier.
 */
#include "platform/ServiceNotifier.h"

#include <systemd/sd-daemon.h>

#include "platform/ReplaceableService.h"

namespace Ulmaro::Platform {

int SystemdServiceNotifier::notify(const std::string& state) {
    // The variable stays: the watchdog and the stop are told later on.
    const int result = ::sd_notify(0, state.c_str());
    // sd_notify gives a negative errno on failure, 0 without a socket and a positive value when
    // sent; only the failure becomes a non-zero result.
    return result < 0 ? -result : 0;
}

uint64_t SystemdServiceNotifier::watchdogMicroseconds() {
    uint64_t microseconds = 0;
    // A positive result means the watchdog applies to this process; zero or an error gives 0.
    return ::sd_watchdog_enabled(0, &microseconds) > 0 ? microseconds : 0;
}

using ServiceNotifierService = ReplaceableService<ServiceNotifier, SystemdServiceNotifier>;

ServiceNotifier& currentServiceNotifier() { return ServiceNotifierService::current(); }

ServiceNotifier* installServiceNotifier(ServiceNotifier* replacement) {
    return ServiceNotifierService::install(replacement);
}

}  // namespace Ulmaro::Platform
