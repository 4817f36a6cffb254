#pragma once

#include <cstdint>
#include <string>

#include "common/JobOutcomes.h"
#include "common/MetricCounter.h"
#include "common/MetricGauge.h"
#include "common/MetricHistogram.h"
#include "platform/TlsFailure.h"

namespace Ulmaro {

// The series the server counts, on the process-wide registry, in one place
// so that every folder counts under the same names. Each accessor registers
// its series on first use and returns a reference valid for the life of the
// process; counting through it takes no lock. May be used from any thread.
class ServerMetrics {
public:
    // What a stored file was, by the prefix of its name.
    enum class FileKind { Data, Archiver, Product, LicenseStatus };
    // Why a file was refused ("FL_DO_NOT_SND" for NoSpace, else "FL_FAILED____"
    // or the end of the conversation).
    enum class Refusal { NoSpace, TooLarge, Failed, Checksum, Budget };
    // Why a connection was closed as it was accepted.
    enum class ConnectionRefusal { NotAllowed, OverLimit, NoDescriptors };

    // Upper bounds of the sync histogram, in seconds.
    static constexpr double kSyncBounds[] = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                             0.1,    0.25,  0.5,    1,     2.5,  5,    10};

    ServerMetrics() = delete;

    // Files stored and acknowledged, and their bytes as received.
    static MetricCounter& filesReceived(FileKind kind);
    static MetricCounter& bytesReceived();
    // Files refused, by reason.
    static MetricCounter& filesRefused(Refusal reason);
    // The reason's label value: "no_space", "too_large", "failed", "checksum", "budget".
    static const char* reasonText(Refusal reason);
    // Received files that could not be made durable (a failed sync, close or rename).
    static MetricCounter& syncFailures();
    // Wall-clock seconds at which the last file was stored; 0 before the first.
    static MetricGauge& lastStoredSeconds();
    // "RESEND" answers to a checksum that did not match.
    static MetricCounter& checksumResends();

    static MetricCounter& connectionsAccepted();
    static MetricCounter& connectionsRefused(ConnectionRefusal reason);
    // The reason's label value: "not_allowed", "over_limit", "no_descriptors".
    static const char* reasonText(ConnectionRefusal reason);
    static MetricGauge& connectionsOpen();
    // TLS handshakes of accepted connections that were done, and those that
    // failed, by why (Platform::tlsFailureLabel).
    static MetricCounter& tlsHandshakes();
    static MetricCounter& tlsHandshakeFailures(Platform::TlsFailure reason);

    // How long making a received file durable took, in seconds.
    static MetricHistogram& syncSeconds();

    // Job runs started by the cron, those that failed, those ended for time.
    static MetricCounter& jobRuns();
    static MetricCounter& jobFailures();
    static MetricCounter& jobTimeouts();
    // When each job's runs last succeeded and failed.
    static JobOutcomes& jobOutcomes();

    static MetricGauge& clientInfoRecords();
    // What they count against "Ulmaro.clientinfo.max-bytes".
    static MetricGauge& clientInfoBytes();
    // Cores built anew after the first (a thread died, a client asked).
    static MetricCounter& coreRebuilds();
    // 1 while the watchdog's last look found the core healthy, else 0.
    static MetricGauge& healthy();
    // 1 when the last reading of the configuration (the start, or the last
    // reload) was applied, 0 when it failed; and when, in seconds since
    // 1970, the configuration in force was read.
    static MetricGauge& configReloadSuccessful();
    static MetricGauge& configReloadTimestamp();

    // Registers every series, so that each shows from the start, at 0, with
    // the figures of the process ("process_*") read at each scrape.
    static void declareAll();
    // ulmaro_build_info{version,revision} 1.
    static void declareBuild(const std::string& version, const std::string& revision);
    // Files stored since the process started, of every kind.
    static uint64_t filesStored();
    // Seconds since the process first counted anything (or declared).
    static double uptimeSeconds();
};

}  // namespace Ulmaro
