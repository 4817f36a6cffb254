#include "common/ServerMetrics.h"

#include <iterator>
#include <vector>

#include "common/MetricsRegistry.h"
#include "platform/Clock.h"
#include "platform/Mutex.h"
#include "platform/MutexLock.h"
#include "platform/ProcessUsage.h"

namespace Ulmaro {

namespace {

MetricsRegistry& registry() { return MetricsRegistry::process(); }

// The system clock, never a test's: uptime is the process's.
int64_t steadyMilliseconds() {
    Platform::SystemClock clock;
    return clock.monotonicMilliseconds();
}

int64_t startMilliseconds() {
    static const int64_t start = steadyMilliseconds();
    return start;
}

MetricCounter& counter(const char* name, const char* help, const MetricLabels& labels = {}) {
    startMilliseconds();
    return registry().counter(name, help, labels);
}

MetricGauge& gauge(const char* name, const char* help) {
    startMilliseconds();
    return registry().gauge(name, help);
}

}  // namespace

MetricCounter& ServerMetrics::filesReceived(FileKind kind) {
    static const char* const help = "Files stored and acknowledged, by kind.";
    static MetricCounter* const counters[] = {
        &counter("ulmaro_files_received_total", help, {{"kind", "data"}}),
        &counter("ulmaro_files_received_total", help, {{"kind", "archiver"}}),
        &counter("ulmaro_files_received_total", help, {{"kind", "product"}}),
        &counter("ulmaro_files_received_total", help, {{"kind", "status"}}),
    };
    return *counters[static_cast<int>(kind)];
}

MetricCounter& ServerMetrics::bytesReceived() {
    static MetricCounter& value = counter("ulmaro_bytes_received_total", "Bytes of the stored files as received.");
    return value;
}

const char* ServerMetrics::reasonText(Refusal reason) {
    switch (reason) {
        case Refusal::NoSpace: return "no_space";
        case Refusal::TooLarge: return "too_large";
        case Refusal::Checksum: return "checksum";
        case Refusal::Budget: return "budget";
        case Refusal::Failed: break;
    }
    return "failed";
}

MetricCounter& ServerMetrics::filesRefused(Refusal reason) {
    static const char* const help = "Files refused, by reason.";
    static MetricCounter* const counters[] = {
        &counter("ulmaro_files_refused_total", help, {{"reason", reasonText(Refusal::NoSpace)}}),
        &counter("ulmaro_files_refused_total", help, {{"reason", reasonText(Refusal::TooLarge)}}),
        &counter("ulmaro_files_refused_total", help, {{"reason", reasonText(Refusal::Failed)}}),
        &counter("ulmaro_files_refused_total", help, {{"reason", reasonText(Refusal::Checksum)}}),
        &counter("ulmaro_files_refused_total", help, {{"reason", reasonText(Refusal::Budget)}}),
    };
    return *counters[static_cast<int>(reason)];
}

MetricCounter& ServerMetrics::syncFailures() {
    static MetricCounter& value =
        counter("ulmaro_sync_failures_total", "Received files refused because they could not be made durable.");
    return value;
}

MetricGauge& ServerMetrics::lastStoredSeconds() {
    static MetricGauge& value =
        gauge("ulmaro_last_stored_timestamp_seconds", "Time the last file was stored, in seconds since 1970.");
    return value;
}

MetricCounter& ServerMetrics::checksumResends() {
    static MetricCounter& value =
        counter("ulmaro_checksum_resends_total", "Files asked for again because their checksum did not match.");
    return value;
}

MetricCounter& ServerMetrics::connectionsAccepted() {
    static MetricCounter& value = counter("ulmaro_connections_accepted_total", "Connections accepted.");
    return value;
}

const char* ServerMetrics::reasonText(ConnectionRefusal reason) {
    switch (reason) {
        case ConnectionRefusal::OverLimit: return "over_limit";
        case ConnectionRefusal::NoDescriptors: return "no_descriptors";
        case ConnectionRefusal::NotAllowed: break;
    }
    return "not_allowed";
}

MetricCounter& ServerMetrics::connectionsRefused(ConnectionRefusal reason) {
    static const char* const help = "Connections closed as they were accepted, by reason.";
    static MetricCounter* const counters[] = {
        &counter("ulmaro_connections_refused_total", help, {{"reason", reasonText(ConnectionRefusal::NotAllowed)}}),
        &counter("ulmaro_connections_refused_total", help, {{"reason", reasonText(ConnectionRefusal::OverLimit)}}),
        &counter("ulmaro_connections_refused_total", help,
                 {{"reason", reasonText(ConnectionRefusal::NoDescriptors)}}),
    };
    return *counters[static_cast<int>(reason)];
}

MetricGauge& ServerMetrics::connectionsOpen() {
    static MetricGauge& value = gauge("ulmaro_connections_open", "Connections open now.");
    return value;
}

MetricCounter& ServerMetrics::tlsHandshakes() {
    static MetricCounter& value = counter("ulmaro_tls_handshakes_total", "TLS handshakes of accepted connections done.");
    return value;
}

MetricCounter& ServerMetrics::tlsHandshakeFailures(Platform::TlsFailure reason) {
    // By the failure's number; None, which is no failure, counts with "protocol".
    static const std::vector<MetricCounter*> counters = [] {
        std::vector<MetricCounter*> made(std::size(Platform::kTlsFailures) + 1, nullptr);
        for (const Platform::TlsFailure failure : Platform::kTlsFailures) {
            made[static_cast<size_t>(failure)] =
                &counter("ulmaro_tls_handshake_failures_total", "TLS handshakes of accepted connections that failed, by reason.",
                         {{"reason", Platform::tlsFailureLabel(failure)}});
        }
        made[0] = made[static_cast<size_t>(Platform::TlsFailure::Protocol)];
        return made;
    }();
    const auto index = static_cast<size_t>(reason);
    return *counters[index < counters.size() ? index : 0];
}

MetricHistogram& ServerMetrics::syncSeconds() {
    static MetricHistogram& value = [] () -> MetricHistogram& {
        startMilliseconds();
        return registry().histogram("ulmaro_sync_duration_seconds", "Time taken to make a received file durable.",
                                    std::vector<double>(std::begin(kSyncBounds), std::end(kSyncBounds)));
    }();
    return value;
}

MetricCounter& ServerMetrics::jobRuns() {
    static MetricCounter& value = counter("ulmaro_cron_job_runs_total", "Job runs started by the cron.");
    return value;
}

MetricCounter& ServerMetrics::jobFailures() {
    static MetricCounter& value = counter("ulmaro_cron_job_failures_total", "Job runs that ended in failure.");
    return value;
}

MetricCounter& ServerMetrics::jobTimeouts() {
    static MetricCounter& value = counter("ulmaro_cron_job_timeouts_total", "Job runs ended for running too long.");
    return value;
}

JobOutcomes& ServerMetrics::jobOutcomes() {
    static JobOutcomes* const outcomes = [] {
        auto* created = new JobOutcomes();  // outlives every job thread left over
        registry().gaugeFamily("ulmaro_job_last_success_timestamp_seconds",
                               "Time a run of the job last succeeded, in seconds since 1970; 0 for never.",
                               [created] { return created->lastSuccesses(); });
        registry().gaugeFamily("ulmaro_job_last_failure_timestamp_seconds",
                               "Time a run of the job last failed, in seconds since 1970; 0 for never.",
                               [created] { return created->lastFailures(); });
        return created;
    }();
    return *outcomes;
}

MetricGauge& ServerMetrics::clientInfoRecords() {
    static MetricGauge& value = gauge("ulmaro_client_info_records", "Client hosts in the client-info store.");
    return value;
}

MetricGauge& ServerMetrics::clientInfoBytes() {
    static MetricGauge& value =
        gauge("ulmaro_client_info_bytes", "Bytes the client-info store counts against its budget.");
    return value;
}

MetricCounter& ServerMetrics::coreRebuilds() {
    static MetricCounter& value = counter("ulmaro_core_rebuilds_total", "Server cores built anew after the first.");
    return value;
}

MetricGauge& ServerMetrics::healthy() {
    static MetricGauge& value = gauge("ulmaro_healthy", "1 when the watchdog's last check found the core healthy.");
    return value;
}

namespace {

// The figures of the process, read once for all of its families in a
// scrape: a reading younger than a second serves again.
bool processUsage(Platform::ProcessUsage& usage) {
    static Platform::Mutex mutex;  // guards the three below
    static Platform::ProcessUsage last GUARDED_BY(mutex);
    static bool valid GUARDED_BY(mutex) = false;
    static int64_t readAt GUARDED_BY(mutex) = 0;
    Platform::MutexLock hold(mutex);
    const int64_t now = steadyMilliseconds();
    if (!valid || now - readAt >= 1000) {
        Platform::ProcessUsage fresh;
        valid = Platform::ProcessUsage::readSelf(fresh);
        last = fresh;
        readAt = now;
    }
    usage = last;
    return valid;
}

std::vector<MetricSample> processFigure(double Platform::ProcessUsage::*field) {
    Platform::ProcessUsage usage;
    if (!processUsage(usage)) return {};
    return {MetricSample{{}, usage.*field}};
}

std::vector<MetricSample> processCount(uint64_t Platform::ProcessUsage::*field) {
    Platform::ProcessUsage usage;
    // No limit is shown as none, not as a number no alert could reach.
    if (!processUsage(usage) || usage.*field == UINT64_MAX) return {};
    return {MetricSample{{}, static_cast<double>(usage.*field)}};
}

void declareProcess() {
    using Usage = Platform::ProcessUsage;
    MetricsRegistry& metrics = registry();
    metrics.counterFamily("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
                          [] { return processFigure(&Usage::cpuSeconds); });
    metrics.gaugeFamily("process_open_fds", "Number of open file descriptors.",
                        [] { return processCount(&Usage::openDescriptors); });
    metrics.gaugeFamily("process_max_fds", "Maximum number of open file descriptors.",
                        [] { return processCount(&Usage::maxDescriptors); });
    metrics.gaugeFamily("process_virtual_memory_bytes", "Virtual memory size in bytes.",
                        [] { return processCount(&Usage::virtualBytes); });
    metrics.gaugeFamily("process_resident_memory_bytes", "Resident memory size in bytes.",
                        [] { return processCount(&Usage::residentBytes); });
    metrics.gaugeFamily("process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
                        [] { return processFigure(&Usage::startTimeSeconds); });
    metrics.gaugeFamily("process_threads", "Number of OS threads in the process.",
                        [] { return processCount(&Usage::threads); });
}

}  // namespace

MetricGauge& ServerMetrics::configReloadSuccessful() {
    static MetricGauge& value =
        gauge("ulmaro_config_last_reload_successful", "1 when the last reading of the configuration was applied.");
    return value;
}

MetricGauge& ServerMetrics::configReloadTimestamp() {
    static MetricGauge& value = gauge("ulmaro_config_last_reload_timestamp_seconds",
                                      "When the configuration in force was read, in seconds since 1970.");
    return value;
}

void ServerMetrics::declareAll() {
    for (FileKind kind : {FileKind::Data, FileKind::Archiver, FileKind::Product, FileKind::LicenseStatus}) {
        filesReceived(kind);
    }
    bytesReceived();
    for (Refusal reason :
         {Refusal::NoSpace, Refusal::TooLarge, Refusal::Failed, Refusal::Checksum, Refusal::Budget}) {
        filesRefused(reason);
    }
    syncFailures();
    lastStoredSeconds();
    checksumResends();
    connectionsAccepted();
    for (ConnectionRefusal reason :
         {ConnectionRefusal::NotAllowed, ConnectionRefusal::OverLimit, ConnectionRefusal::NoDescriptors}) {
        connectionsRefused(reason);
    }
    connectionsOpen();
    tlsHandshakes();
    for (const Platform::TlsFailure reason : Platform::kTlsFailures) tlsHandshakeFailures(reason);
    syncSeconds();
    jobRuns();
    jobFailures();
    jobTimeouts();
    jobOutcomes();
    clientInfoRecords();
    clientInfoBytes();
    coreRebuilds();
    healthy();
    configReloadSuccessful();
    configReloadTimestamp();
    static const bool once = [] {
        registry().gaugeFunction("ulmaro_uptime_seconds", "Seconds since the server started.", uptimeSeconds);
        declareProcess();
        return true;
    }();
    (void)once;
}

void ServerMetrics::declareBuild(const std::string& version, const std::string& revision) {
    registry().gaugeFunction("ulmaro_build_info", "1, labelled with the version and revision the program was built from.",
                             [] { return 1.0; }, {{"version", version}, {"revision", revision}});
}

uint64_t ServerMetrics::filesStored() {
    uint64_t total = 0;
    for (FileKind kind : {FileKind::Data, FileKind::Archiver, FileKind::Product, FileKind::LicenseStatus}) {
        total += filesReceived(kind).value();
    }
    return total;
}

double ServerMetrics::uptimeSeconds() {
    return static_cast<double>(steadyMilliseconds() - startMilliseconds()) / 1000.0;
}

}  // namespace Ulmaro
