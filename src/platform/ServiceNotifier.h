#pragma once

#include <cstdint>
#include <string>

namespace Ulmaro::Platform {

// The service manager's notification socket: state lines such as "READY=1",
// "STOPPING=1" or "WATCHDOG=1" (sd_notify). Without NOTIFY_SOCKET in the
// environment nothing is sent and nothing fails. Tests install their own.
// Safe from any thread.
class ServiceNotifier {
public:
    virtual ~ServiceNotifier() = default;

    // Sends the lines (several separated by "\n"); 0 when sent or when there
    // is no one to send to, else the error number.
    virtual int notify(const std::string& state) = 0;
    // The watchdog interval the manager asked for in microseconds; 0 when it
    // watches this process not.
    virtual uint64_t watchdogMicroseconds() = 0;
};

// libsystemd's sd_notify and sd_watchdog_enabled.
class SystemdServiceNotifier : public ServiceNotifier {
public:
    int notify(const std::string& state) override;
    uint64_t watchdogMicroseconds() override;
};

// The notifier in use: systemd's unless a test installed another one.
ServiceNotifier& currentServiceNotifier();
// Installs a notifier (tests); nullptr restores systemd's. Returns the one
// installed before. The caller keeps ownership and restores before it goes.
ServiceNotifier* installServiceNotifier(ServiceNotifier* replacement);

}  // namespace Ulmaro::Platform
