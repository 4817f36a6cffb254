#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/JobOutcomes.h"
#include "common/MetricCounter.h"
#include "common/MetricGauge.h"
#include "common/MetricHistogram.h"
#include "common/MetricsRegistry.h"
#include "platform/Mutex.h"
#include "platform/ProcessUsage.h"
#include "platform/TlsFailure.h"

namespace Ulmaro {

// The series a server counts, on a registry of their own, in one place so
// that every folder counts under the same names; the metrics page shows that
// registry.
//
// The program makes one and hands it to every core it builds (and to the
// supervisor that rebuilds them), so that a scrape sees one server across a
// core rebuild: counters never fall back to 0 (which a rate would take for a
// restart of the process), the rebuilds themselves are counted, and the
// uptime is the process's. Two servers in one process each have their own.
// Those that count hold it shared: a thread left over after its core still
// counts into it.
//
// Every series is registered when it is made, so that each shows from the
// start, at 0. Counting through the accessors takes no lock; safe from any
// thread.
class ServerMetrics {
public:
    // What a stored file was, by the prefix of its name.
    enum class FileKind { Data, Archiver, Product, LicenseStatus };
    // Why a file was refused ("FL_DO_NOT_SND" for NoSpace, or "FL_FAILED____"
    // for a size the volume cannot take beside its reserve; else
    // "FL_FAILED____" or the end of the conversation).
    enum class Refusal { NoSpace, Failed, Checksum, Budget };
    // Why a connection was closed as it was accepted.
    enum class ConnectionRefusal { NotAllowed, OverLimit, NoDescriptors, OverAddressLimit };

    // Upper bounds of the sync histogram, in seconds.
    static constexpr double kSyncBounds[] = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                             0.1,    0.25,  0.5,    1,     2.5,  5,    10};

    // The reason's label value: "no_space", "failed", "checksum", "budget".
    static const char* reasonText(Refusal reason);
    // The reason's label value: "not_allowed", "over_limit", "no_descriptors", "over_address_limit".
    static const char* reasonText(ConnectionRefusal reason);

    ServerMetrics();
    // The program's: first of all, ulmaro_build_info{version,revision} 1.
    ServerMetrics(const std::string& version, const std::string& revision);
    ServerMetrics(const ServerMetrics&) = delete;
    ServerMetrics& operator=(const ServerMetrics&) = delete;

    // Where the series are, for those that show more (the census of the
    // incoming directories) and for the metrics page.
    MetricsRegistry& registry() { return registry_; }

    // Files stored and acknowledged, and their bytes as received.
    MetricCounter& filesReceived(FileKind kind) { return *filesReceived_[static_cast<size_t>(kind)]; }
    MetricCounter& bytesReceived() { return *bytesReceived_; }
    // Files refused, by reason.
    MetricCounter& filesRefused(Refusal reason) { return *filesRefused_[static_cast<size_t>(reason)]; }
    // Offers answered "do not send" because the volume was at its reserve
    // (between its WARNING and its NOTICE).
    MetricCounter& offersRefusedNoSpace() { return *offersRefusedNoSpace_; }
    // Received files that could not be made durable (a failed sync, close or rename).
    MetricCounter& syncFailures() { return *syncFailures_; }
    // Wall-clock seconds at which the last file was stored; 0 before the first.
    MetricGauge& lastStoredSeconds() { return *lastStoredSeconds_; }
    // "RESEND" answers to a checksum that did not match.
    MetricCounter& checksumResends() { return *checksumResends_; }

    MetricCounter& connectionsAccepted() { return *connectionsAccepted_; }
    MetricCounter& connectionsRefused(ConnectionRefusal reason) {
        return *connectionsRefused_[static_cast<size_t>(reason)];
    }
    MetricGauge& connectionsOpen() { return *connectionsOpen_; }
    // TLS handshakes of accepted connections that were done, and those that
    // failed, by why (Platform::tlsFailureLabel).
    MetricCounter& tlsHandshakes() { return *tlsHandshakes_; }
    MetricCounter& tlsHandshakeFailures(Platform::TlsFailure reason);

    // How long making a received file durable took, in seconds.
    MetricHistogram& syncSeconds() { return *syncSeconds_; }

    // Job runs started by the cron, those that failed, those ended for time.
    MetricCounter& jobRuns() { return *jobRuns_; }
    MetricCounter& jobFailures() { return *jobFailures_; }
    MetricCounter& jobTimeouts() { return *jobTimeouts_; }
    // When each job's runs last succeeded and failed.
    JobOutcomes& jobOutcomes() { return jobOutcomes_; }

    MetricGauge& clientInfoRecords() { return *clientInfoRecords_; }
    // What they count against "Ulmaro.clientinfo.max-bytes".
    MetricGauge& clientInfoBytes() { return *clientInfoBytes_; }
    // Cores built anew after the first (a thread died, a client asked).
    MetricCounter& coreRebuilds() { return *coreRebuilds_; }
    // 1 while the watchdog's last look found the core healthy, else 0.
    MetricGauge& healthy() { return *healthy_; }
    // 1 when the last reading of the configuration (the start, or the last
    // reload) was applied, 0 when it failed; and when, in seconds since
    // 1970, the configuration in force was read.
    MetricGauge& configReloadSuccessful() { return *configReloadSuccessful_; }
    MetricGauge& configReloadTimestamp() { return *configReloadTimestamp_; }

    // Files stored since these metrics were made, of every kind.
    uint64_t filesStored() const;
    // Seconds since these metrics were made.
    double uptimeSeconds() const;

private:
    // The figures of the process, read once at the start of each scrape for
    // all of its families; false when they could not be read.
    void readProcessUsage();
    bool processUsage(Platform::ProcessUsage& usage);
    std::vector<MetricSample> processFigure(double Platform::ProcessUsage::*field);
    std::vector<MetricSample> processCount(uint64_t Platform::ProcessUsage::*field);
    void declareProcess();

    ServerMetrics(const std::string* version, const std::string* revision);
    MetricCounter& counter(const char* name, const char* help, const MetricLabels& labels = {});
    MetricGauge& gauge(const char* name, const char* help);

    // First: made before the series and gone after every reference to them.
    MetricsRegistry registry_;
    // The steady clock's milliseconds when these were made.
    const int64_t startMilliseconds_;
    JobOutcomes jobOutcomes_;
    // The series, set by the constructor in the order the page shows them.
    std::vector<MetricCounter*> filesReceived_;
    MetricCounter* bytesReceived_ = nullptr;
    std::vector<MetricCounter*> filesRefused_;
    MetricCounter* offersRefusedNoSpace_ = nullptr;
    MetricCounter* syncFailures_ = nullptr;
    MetricGauge* lastStoredSeconds_ = nullptr;
    MetricCounter* checksumResends_ = nullptr;
    MetricCounter* connectionsAccepted_ = nullptr;
    std::vector<MetricCounter*> connectionsRefused_;
    MetricGauge* connectionsOpen_ = nullptr;
    MetricCounter* tlsHandshakes_ = nullptr;
    // By the failure's number; None, which is no failure, counts with "protocol".
    std::vector<MetricCounter*> tlsHandshakeFailures_;
    MetricHistogram* syncSeconds_ = nullptr;
    MetricCounter* jobRuns_ = nullptr;
    MetricCounter* jobFailures_ = nullptr;
    MetricCounter* jobTimeouts_ = nullptr;
    MetricGauge* clientInfoRecords_ = nullptr;
    MetricGauge* clientInfoBytes_ = nullptr;
    MetricCounter* coreRebuilds_ = nullptr;
    MetricGauge* healthy_ = nullptr;
    MetricGauge* configReloadSuccessful_ = nullptr;
    MetricGauge* configReloadTimestamp_ = nullptr;

    // Guards the two below.
    Platform::Mutex usageMutex_;
    Platform::ProcessUsage usage_ GUARDED_BY(usageMutex_);
    bool usageValid_ GUARDED_BY(usageMutex_) = false;
};

}  // namespace Ulmaro
