/*
 * Builds the server's metrics in a registry when the object is constructed. Plain counters and
 * gauges are created once, and pointers to them are kept so that callers can update them without a
 * name look-up. Families and function gauges are computed by callbacks at render time from
 * jobOutcomes_, the process usage snapshot and the uptime. Before each render the registry rereads
 * this process's usage into a snapshot under usageMutex_, and the process callbacks copy from that
 * snapshot. The callbacks capture this, so they are valid only while this object, which owns the
 * registry, is alive.
 */
#include "common/ServerMetrics.h"

#include <iterator>

#include "platform/Clock.h"
#include "platform/MutexLock.h"

namespace Ulmaro {

namespace {

// The system clock, never a test's: uptime is the process's.
int64_t steadyMilliseconds() {
    Platform::SystemClock clock;
    return clock.monotonicMilliseconds();
}

}  // namespace

// Gives the label value for the refusal counters. Failed, and any value outside the listed cases,
// falls through to "failed".
const char* ServerMetrics::reasonText(Refusal reason) {
    switch (reason) {
        case Refusal::NoSpace: return "no_space";
        case Refusal::Checksum: return "checksum";
        case Refusal::Budget: return "budget";
        case Refusal::Failed: break;
    }
    return "failed";
}

// NotAllowed, and any value outside the listed cases, gives "not_allowed".
const char* ServerMetrics::reasonText(ConnectionRefusal reason) {
    switch (reason) {
        case ConnectionRefusal::OverLimit: return "over_limit";
        case ConnectionRefusal::NoDescriptors: return "no_descriptors";
        case ConnectionRefusal::OverAddressLimit: return "over_address_limit";
        case ConnectionRefusal::NotAllowed: break;
    }
    return "not_allowed";
}

// Without a version and revision, no build-info gauge is registered.
ServerMetrics::ServerMetrics() : ServerMetrics(nullptr, nullptr) {}

// Passes the addresses on so that one constructor body serves both cases. That body dereferences
// revision only when version is non-null, so the two must be given together.
ServerMetrics::ServerMetrics(const std::string& version, const std::string& revision)
    : ServerMetrics(&version, &revision) {}

ServerMetrics::ServerMetrics(const std::string* version, const std::string* revision)
    : startMilliseconds_(steadyMilliseconds()) {
    if (version != nullptr) {
        registry_.gaugeFunction("ulmaro_build_info",
                                "1, labelled with the version and revision the program was built from.",
                                [] { return 1.0; }, {{"version", *version}, {"revision", *revision}});
    }
    const char* const received = "Files stored and acknowledged, by kind.";
    // Creates four counters with one name, one per kind label, pushed in the order data, archiver,
    // product, status. filesStored sums them.
    for (const char* kind : {"data", "archiver", "product", "status"}) {
        filesReceived_.push_back(&counter("ulmaro_files_received_total", received, {{"kind", kind}}));
    }
    bytesReceived_ = &counter("ulmaro_bytes_received_total", "Bytes of the stored files as received.");
    // The vector follows this list's order: NoSpace, Failed, Checksum, Budget.
    for (Refusal reason :
         {Refusal::NoSpace, Refusal::Failed, Refusal::Checksum, Refusal::Budget}) {
        filesRefused_.push_back(
            &counter("ulmaro_files_refused_total", "Files refused, by reason.", {{"reason", reasonText(reason)}}));
    }
    offersRefusedNoSpace_ = &counter("ulmaro_offers_refused_no_space_total",
                                     "Offers answered \"do not send\" because the volume was at its reserve.");
    syncFailures_ =
        &counter("ulmaro_sync_failures_total", "Received files refused because they could not be made durable.");
    lastStoredSeconds_ =
        &gauge("ulmaro_last_stored_timestamp_seconds", "Time the last file was stored, in seconds since 1970.");
    checksumResends_ =
        &counter("ulmaro_checksum_resends_total", "Files asked for again because their checksum did not match.");
    connectionsAccepted_ = &counter("ulmaro_connections_accepted_total", "Connections accepted.");
    for (ConnectionRefusal reason :
         {ConnectionRefusal::NotAllowed, ConnectionRefusal::OverLimit, ConnectionRefusal::NoDescriptors,
          ConnectionRefusal::OverAddressLimit}) {
        connectionsRefused_.push_back(&counter("ulmaro_connections_refused_total",
                                               "Connections closed as they were accepted, by reason.",
                                               {{"reason", reasonText(reason)}}));
    }
    connectionsOpen_ = &gauge("ulmaro_connections_open", "Connections open now.");
    tlsHandshakes_ = &counter("ulmaro_tls_handshakes_total", "TLS handshakes of accepted connections done.");
    // Sized one more than the failure list, so each failure's enum value can serve as its index,
    // with slot 0 kept for the fallback. This requires those enum values to lie between 1 and the
    // list's size.
    tlsHandshakeFailures_.assign(std::size(Platform::kTlsFailures) + 1, nullptr);
    for (const Platform::TlsFailure failure : Platform::kTlsFailures) {
        tlsHandshakeFailures_[static_cast<size_t>(failure)] =
            &counter("ulmaro_tls_handshake_failures_total", "TLS handshakes of accepted connections that failed, by reason.",
                     {{"reason", Platform::tlsFailureLabel(failure)}});
    }
    // Slot 0 shares the Protocol counter, so a reason that maps to slot 0 is counted as a protocol
    // failure.
    tlsHandshakeFailures_[0] = tlsHandshakeFailures_[static_cast<size_t>(Platform::TlsFailure::Protocol)];
    // The histogram's bucket bounds are copied from kSyncBounds.
    syncSeconds_ = &registry_.histogram("ulmaro_sync_duration_seconds", "Time taken to make a received file durable.",
                                        std::vector<double>(std::begin(kSyncBounds), std::end(kSyncBounds)));
    jobRuns_ = &counter("ulmaro_cron_job_runs_total", "Job runs started by the cron.");
    jobFailures_ = &counter("ulmaro_cron_job_failures_total", "Job runs that ended in failure.");
    jobTimeouts_ = &counter("ulmaro_cron_job_timeouts_total", "Job runs ended for running too long.");
    // The three job families read jobOutcomes_ at each render instead of being kept as counters
    // here.
    registry_.gaugeFamily("ulmaro_job_last_success_timestamp_seconds",
                          "Time a run of the job last succeeded, in seconds since 1970; 0 for never.",
                          [this] { return jobOutcomes_.lastSuccesses(); });
    registry_.gaugeFamily("ulmaro_job_last_failure_timestamp_seconds",
                          "Time a run of the job last failed, in seconds since 1970; 0 for never.",
                          [this] { return jobOutcomes_.lastFailures(); });
    registry_.counterFamily("ulmaro_job_runs_total", "Runs of the job that ended, by outcome (success, failure).",
                            [this] { return jobOutcomes_.runCounts(); });
    clientInfoRecords_ = &gauge("ulmaro_client_info_records", "Client hosts in the client-info store.");
    clientInfoBytes_ = &gauge("ulmaro_client_info_bytes", "Bytes the client-info store counts against its budget.");
    coreRebuilds_ = &counter("ulmaro_core_rebuilds_total", "Server cores built anew after the first.");
    healthy_ = &gauge("ulmaro_healthy", "1 when the watchdog's last check found the core healthy.");
    configReloadSuccessful_ =
        &gauge("ulmaro_config_last_reload_successful", "1 when the last reading of the configuration was applied.");
    configReloadTimestamp_ = &gauge("ulmaro_config_last_reload_timestamp_seconds",
                                    "When the configuration in force was read, in seconds since 1970.");
    registry_.gaugeFunction("ulmaro_uptime_seconds", "Seconds since the server started.",
                            [this] { return uptimeSeconds(); });
    // The process metrics come last, and declareProcess also installs the read that runs before
    // each render.
    declareProcess();
}

MetricCounter& ServerMetrics::counter(const char* name, const char* help, const MetricLabels& labels) {
    return registry_.counter(name, help, labels);
}

MetricGauge& ServerMetrics::gauge(const char* name, const char* help) { return registry_.gauge(name, help); }

MetricCounter& ServerMetrics::tlsHandshakeFailures(Platform::TlsFailure reason) {
    const auto index = static_cast<size_t>(reason);
    // An index at or past the end falls back to slot 0, the Protocol counter. For example, a
    // reason with value 0 or one above the list is counted there.
    return *tlsHandshakeFailures_[index < tlsHandshakeFailures_.size() ? index : 0];
}

// Reads the usage outside the lock, so the lock is held only while the snapshot and its validity
// are stored together.
void ServerMetrics::readProcessUsage() {
    Platform::ProcessUsage fresh;
    const bool valid = Platform::ProcessUsage::readSelf(fresh);
    Platform::MutexLock hold(usageMutex_);
    usage_ = fresh;
    usageValid_ = valid;
}

bool ServerMetrics::processUsage(Platform::ProcessUsage& usage) {
    Platform::MutexLock hold(usageMutex_);
    usage = usage_;
    return usageValid_;
}

// A pointer to a member lets one helper serve every double field. After a failed read it returns
// no sample, so the metric shows no value rather than a stale one.
std::vector<MetricSample> ServerMetrics::processFigure(double Platform::ProcessUsage::*field) {
    Platform::ProcessUsage usage;
    if (!processUsage(usage)) return {};
    return {MetricSample{{}, usage.*field}};
}

std::vector<MetricSample> ServerMetrics::processCount(uint64_t Platform::ProcessUsage::*field) {
    Platform::ProcessUsage usage;
    // No limit is shown as none, not as a number no alert could reach.
    if (!processUsage(usage) || usage.*field == UINT64_MAX) return {};
    // The count becomes a double sample with no labels.
    return {MetricSample{{}, static_cast<double>(usage.*field)}};
}

void ServerMetrics::declareProcess() {
    using Usage = Platform::ProcessUsage;
    // Registered before the families, so that every process figure in a render comes from the same
    // freshly read snapshot.
    registry_.readBeforeEachRender([this] { readProcessUsage(); });
    registry_.counterFamily("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
                            [this] { return processFigure(&Usage::cpuSeconds); });
    registry_.gaugeFamily("process_open_fds", "Number of open file descriptors.",
                          [this] { return processCount(&Usage::openDescriptors); });
    registry_.gaugeFamily("process_max_fds", "Maximum number of open file descriptors.",
                          [this] { return processCount(&Usage::maxDescriptors); });
    registry_.gaugeFamily("process_virtual_memory_bytes", "Virtual memory size in bytes.",
                          [this] { return processCount(&Usage::virtualBytes); });
    registry_.gaugeFamily("process_resident_memory_bytes", "Resident memory size in bytes.",
                          [this] { return processCount(&Usage::residentBytes); });
    registry_.gaugeFamily("process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
                          [this] { return processFigure(&Usage::startTimeSeconds); });
    registry_.gaugeFamily("process_threads", "Number of OS threads in the process.",
                          [this] { return processCount(&Usage::threads); });
}

// Sums only the four kind counters, so refused files are not included.
uint64_t ServerMetrics::filesStored() const {
    uint64_t total = 0;
    for (const MetricCounter* kind : filesReceived_) total += kind->value();
    return total;
}

// Milliseconds since construction divided by 1000, so 90500 ms gives 90.5 seconds.
double ServerMetrics::uptimeSeconds() const {
    return static_cast<double>(steadyMilliseconds() - startMilliseconds_) / 1000.0;
}

}  // namespace Ulmaro
