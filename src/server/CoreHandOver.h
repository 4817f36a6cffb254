#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "common/ServerMetrics.h"
#include "cron/CronCycle.h"
#include "network/TlsCredentials.h"
#include "platform/Mutex.h"
#include "platform/MutexLock.h"
#include "platform/ThreadSafety.h"
#include "server/CheckedConfiguration.h"
#include "server/ClientInfoStore.h"

namespace Ulmaro {

// What one server core hands to the next when it is rebuilt: the metrics
// (a scrape sees one server across a rebuild), the client-info records, the
// address its listener last bound (a later core keeps it rather than listen
// on every address when a new one cannot be used), and the configuration in
// force (a later core keeps it rather than a file with errors) and the TLS
// port's certificate and key in force (kept while the files cannot be used),
// and the cron's cycle (a later core's cron counts its cycles on).
// Made once by the program and handed to every core it builds. Safe from any
// thread.
struct CoreHandOver {
    // The metrics given (the program's), else new ones.
    explicit CoreHandOver(std::shared_ptr<ServerMetrics> given = nullptr)
        : metrics(given ? std::move(given) : std::make_shared<ServerMetrics>()) {}

    const std::shared_ptr<ServerMetrics> metrics;
    const std::shared_ptr<ClientInfoStore> clientInfo = std::make_shared<ClientInfoStore>(metrics);
    std::atomic<uint32_t> listenAddress{0};
    const std::shared_ptr<TlsCredentials> tlsCredentials = std::make_shared<TlsCredentials>();
    const std::shared_ptr<CronCycle> cronCycle = std::make_shared<CronCycle>();

    // A configuration that a core put in force and whose check found no error.
    void keepConfiguration(std::shared_ptr<const CheckedConfiguration> checked) {
        Platform::MutexLock hold(mutex_);
        configuration_ = std::move(checked);
    }
    // The last one kept; null before any.
    std::shared_ptr<const CheckedConfiguration> configurationInForce() const {
        Platform::MutexLock hold(mutex_);
        return configuration_;
    }

private:
    mutable Platform::Mutex mutex_;
    std::shared_ptr<const CheckedConfiguration> configuration_ GUARDED_BY(mutex_);
};

}  // namespace Ulmaro
