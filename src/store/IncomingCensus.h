#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/MetricsRegistry.h"
#include "common/SmartPointer.h"
#include "common/ThreadInstance.h"
#include "platform/PlatformServices.h"

namespace Ulmaro {

// The files waiting in the incoming directories, for the metrics: how many,
// the age of the oldest, and the free bytes of each directory's volume.
//
// Files leave incoming/ through a consumer outside the server, so no count
// the server kept by itself would stay true. The census counts afresh
// instead: a thread of its own scans each directory (one look at the type and
// time of every stored file, in constant memory), and the next scan waits
// kMinPauseMs or kPauseFactor times as long as the last one took, whichever
// is longer. A scrape never scans: it reads the last count, so that a
// directory of a million files (a scan of a second or two) costs a scrape
// nothing and the server a few per cent of one core at most. The oldest
// file's age grows with the clock between scans; the free bytes are asked at
// the scrape (one statvfs each). Files and time are those of the services
// the census is handed.
//
// A stored file is a regular file named "*.in" or "*.in.gz"; working files
// (".tmp"), directories and links are not counted.
//
// start, stop and the destructor from one thread; the rest from any.
class IncomingCensus {
public:
    static constexpr int64_t kMinPauseMs = 15000;
    static constexpr int64_t kPauseFactor = 20;
    static constexpr uint32_t kStopWaitMs = 2000;

    // The directories to count, asked before each scan (so that a reload
    // that moves them is followed); one that does not exist is left out.
    using Directories = std::function<std::vector<std::string>()>;

    // What the last scan of one directory found.
    struct Count {
        // As given, without a trailing "/".
        std::string directory;
        uint64_t files = 0;
        // Wall-clock seconds of the oldest file's last change; 0 without files.
        int64_t oldestSeconds = 0;
    };

    IncomingCensus(Directories directories, Platform::PlatformServices services);
    // Stops the thread.
    ~IncomingCensus();
    IncomingCensus(const IncomingCensus&) = delete;
    IncomingCensus& operator=(const IncomingCensus&) = delete;

    // Shows the census on the registry (replacing an earlier census there)
    // and starts its thread; false when the thread could not start (the
    // series then stay empty).
    bool start(MetricsRegistry& registry);
    void stop();

    // Scans every directory once, now (the thread's step; tests call it).
    void scanNow();
    // The pause after a scan that took scanMs.
    static int64_t pauseAfter(int64_t scanMs);
    static bool isStoredFile(const std::string& name);

    // The last scan's counts, in the order of the directories.
    std::vector<Count> counts() const;

    // The series, labelled directory="<path>".
    std::vector<MetricSample> fileSamples() const;
    std::vector<MetricSample> oldestAgeSamples() const;
    std::vector<MetricSample> freeByteSamples() const;

private:
    struct State;

    // Held by the thread and the registry's readers too, so that neither
    // outlives what it reads.
    std::shared_ptr<State> state_;
    SmartPointer<ThreadInstance> thread_;
};

}  // namespace Ulmaro
