#pragma once

#include <cstdint>

#include "common/MetricCounter.h"
#include "common/MetricGauge.h"
#include "common/MetricHistogram.h"

namespace Ulmaro {

// The series the server counts, on the process-wide registry, in one place
// so that every folder counts under the same names. Each accessor registers
// its series on first use and returns a reference valid for the life of the
// process; counting through it takes no lock. May be used from any thread.
class ServerMetrics {
public:
    // What a stored file was, by the prefix of its name.
    enum class FileKind { Data, Archiver, Product, LicenseStatus };
    // The answers that refuse a file.
    enum class Refusal { DoNotSend, Failed };

    // Upper bounds of the sync histogram, in seconds.
    static constexpr double kSyncBounds[] = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                             0.1,    0.25,  0.5,    1,     2.5,  5,    10};

    ServerMetrics() = delete;

    // Files stored and acknowledged, and their bytes as received.
    static MetricCounter& filesReceived(FileKind kind);
    static MetricCounter& bytesReceived();
    // Files refused with "FL_DO_NOT_SND" (short of space) or "FL_FAILED____".
    static MetricCounter& filesRefused(Refusal answer);
    // "RESEND" answers to a checksum that did not match.
    static MetricCounter& checksumResends();

    static MetricCounter& connectionsAccepted();
    static MetricCounter& connectionsRefused();
    static MetricGauge& connectionsOpen();

    // How long making a received file durable took, in seconds.
    static MetricHistogram& syncSeconds();

    // Job runs started by the cron, those that failed, those ended for time.
    static MetricCounter& jobRuns();
    static MetricCounter& jobFailures();
    static MetricCounter& jobTimeouts();

    static MetricGauge& clientInfoRecords();
    // Cores built anew after the first (a thread died, a client asked).
    static MetricCounter& coreRebuilds();
    // 1 while the watchdog's last look found the core healthy, else 0.
    static MetricGauge& healthy();

    // Registers every series, so that each shows from the start, at 0.
    static void declareAll();
    // Files stored since the process started, of every kind.
    static uint64_t filesStored();
    // Seconds since the process first counted anything (or declared).
    static double uptimeSeconds();
};

}  // namespace Ulmaro
