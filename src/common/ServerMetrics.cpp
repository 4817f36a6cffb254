#include "common/ServerMetrics.h"

#include <iterator>
#include <vector>

#include "common/MetricsRegistry.h"
#include "platform/Clock.h"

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

MetricCounter& ServerMetrics::filesRefused(Refusal answer) {
    static const char* const help = "Files refused, by answer.";
    static MetricCounter* const counters[] = {
        &counter("ulmaro_files_refused_total", help, {{"answer", "FL_DO_NOT_SND"}}),
        &counter("ulmaro_files_refused_total", help, {{"answer", "FL_FAILED____"}}),
    };
    return *counters[static_cast<int>(answer)];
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

MetricCounter& ServerMetrics::connectionsRefused() {
    static MetricCounter& value = counter("ulmaro_connections_refused_total", "Connections refused or dropped.");
    return value;
}

MetricGauge& ServerMetrics::connectionsOpen() {
    static MetricGauge& value = gauge("ulmaro_connections_open", "Connections open now.");
    return value;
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

MetricGauge& ServerMetrics::clientInfoRecords() {
    static MetricGauge& value = gauge("ulmaro_client_info_records", "Client hosts in the client-info store.");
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

void ServerMetrics::declareAll() {
    for (FileKind kind : {FileKind::Data, FileKind::Archiver, FileKind::Product, FileKind::LicenseStatus}) {
        filesReceived(kind);
    }
    bytesReceived();
    filesRefused(Refusal::DoNotSend);
    checksumResends();
    connectionsAccepted();
    connectionsRefused();
    connectionsOpen();
    syncSeconds();
    jobRuns();
    jobFailures();
    jobTimeouts();
    clientInfoRecords();
    coreRebuilds();
    healthy();
    static const bool uptime = [] {
        registry().gaugeFunction("ulmaro_uptime_seconds", "Seconds since the server started.", uptimeSeconds);
        return true;
    }();
    (void)uptime;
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
