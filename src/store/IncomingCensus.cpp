/*
 * Keeps per-directory counts of stored incoming files for the metrics, refreshed by a background
 * thread. The shared State holds the directory source, the services and the last counts under a
 * mutex. scan builds fresh counts outside the lock and swaps them in at the end, so readers see
 * the old list or the new one whole. start registers three gauge families and a thread; their
 * closures capture the State, not the census. The thread alternates scans and pauses until a stop
 * is requested or a scan is cut short.
 */
#include "store/IncomingCensus.h"

#include <algorithm>
#include <exception>
#include <new>
#include <utility>

#include "common/Exception.h"
#include "common/JobException.h"
#include "common/StopRequest.h"
#include "platform/Clock.h"
#include "platform/FileSystem.h"
#include "platform/Mutex.h"
#include "platform/MutexLock.h"

namespace Ulmaro {

namespace {

// Entries between two looks at the stop flag during a scan.
constexpr uint64_t kStopCheckEntries = 4096;
// The longest single sleep, so that a stop is seen on any thread.
constexpr int64_t kSleepStepMs = 1000;

// A lone "/" is kept; "in//" becomes "in".
std::string withoutTrailingSlash(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

}  // namespace

struct IncomingCensus::State {
    State(Directories list, Platform::PlatformServices given)
        : directories(std::move(list)), services(given) {}

    // Scans every directory and keeps what it found; false when a stop cut it short.
    bool scan();
    // Returns a copy taken under the lock, so callers never read the vector while scan replaces
    // it.
    std::vector<Count> copy() const {
        Platform::MutexLock hold(mutex);
        return counts;
    }

    const Directories directories;
    const Platform::PlatformServices services;
    mutable Platform::Mutex mutex;  // guards counts
    std::vector<Count> counts GUARDED_BY(mutex);
};

namespace {

// Waits out the pause after a scan, in steps, until it is over or a stop came.
void pause(Platform::Clock& clock, int64_t milliseconds) {
    const int64_t until = clock.monotonicMilliseconds() + milliseconds;
    for (int64_t now = clock.monotonicMilliseconds(); now < until && !isStopRequested();
         now = clock.monotonicMilliseconds()) {
        // Each sleep is at most kSleepStepMs and is trimmed to what remains: with the clock
        // keeping pace, a 2500 ms pause sleeps 1000, 1000, then 500.
        clock.sleepMilliseconds(static_cast<uint32_t>(std::min(until - now, kSleepStepMs)));
    }
}

std::vector<MetricSample> files(const std::vector<IncomingCensus::Count>& counts) {
    std::vector<MetricSample> samples;
    for (const IncomingCensus::Count& count : counts) {
        samples.push_back(MetricSample{{{"directory", count.directory}}, static_cast<double>(count.files)});
    }
    return samples;
}

std::vector<MetricSample> oldestAges(Platform::Clock& clock, const std::vector<IncomingCensus::Count>& counts) {
    const int64_t now = clock.realtimeSeconds();
    std::vector<MetricSample> samples;
    for (const IncomingCensus::Count& count : counts) {
        // A file from the future (a clock set back) is no older than new.
        const int64_t age = count.files == 0 ? 0 : std::max<int64_t>(0, now - count.oldestSeconds);
        samples.push_back(MetricSample{{{"directory", count.directory}}, static_cast<double>(age)});
    }
    return samples;
}

std::vector<MetricSample> freeBytes(Platform::FileSystem& fs, const std::vector<IncomingCensus::Count>& counts) {
    std::vector<MetricSample> samples;
    for (const IncomingCensus::Count& count : counts) {
        uint64_t bytes = 0;
        // A directory whose free space cannot be read gets no sample, so this family may list
        // fewer directories than the other two.
        if (fs.freeSpace(count.directory, bytes) != 0) continue;
        samples.push_back(MetricSample{{{"directory", count.directory}}, static_cast<double>(bytes)});
    }
    return samples;
}

}  // namespace

bool IncomingCensus::State::scan() {
    std::vector<std::string> given;
    try {
        // On either exception the previous counts stay and the scan reports itself complete, so
        // the thread keeps running.
        given = directories();
    } catch (const Exception&) {
        // No directories known now: the next scan asks again.
        return true;
    } catch (const std::exception&) {
        return true;
    }
    std::vector<Count> found;
    Platform::FileSystem& fs = services.fileSystem();
    for (const std::string& directory : given) {
        Count count;
        count.directory = withoutTrailingSlash(directory);
        uint64_t seen = 0;
        bool stopped = false;
        const int error = fs.scanDirectory(count.directory, isStoredFile, [&](const Platform::ScannedEntry& entry) {
            // The stop flag is read only on every kStopCheckEntries-th entry handed to the
            // callback (4096th, 8192nd, …), whatever its type.
            if (++seen % kStopCheckEntries == 0 && isStopRequested()) {
                stopped = true;
                return false;
            }
            // Directories and links still count toward the stop check but not as files.
            if (entry.type != Platform::FileType::Regular) return true;
            // The first file sets the oldest time unconditionally, because oldestSeconds starts at
            // 0.
            if (count.files == 0 || entry.modified.seconds < count.oldestSeconds) {
                count.oldestSeconds = entry.modified.seconds;
            }
            ++count.files;
            return true;
        });
        // A stopped scan drops everything found so far and leaves the previous counts in place.
        if (stopped) return false;
        // A directory that cannot be scanned, for example a missing one, is left out rather than
        // reported with zero files.
        if (error == 0) found.push_back(std::move(count));
    }
    Platform::MutexLock hold(mutex);
    counts = std::move(found);
    return true;
}

IncomingCensus::IncomingCensus(Directories directories, Platform::PlatformServices services)
    : state_(std::make_shared<State>(std::move(directories), services)) {}

IncomingCensus::~IncomingCensus() {
    try {
        // Waits up to kStopWaitMs for the thread.
        stop();
    } catch (...) {
        // A destructor lets nothing escape.
    }
}

bool IncomingCensus::isStoredFile(const std::string& name) {
    const auto endsWith = [&name](const char* suffix, size_t length) {
        // The name must be longer than the suffix, so a file named just ".in" is not counted;
        // "a.in.gz" matches only the second suffix.
        return name.size() > length && name.compare(name.size() - length, length, suffix) == 0;
    };
    return endsWith(".in", 3) || endsWith(".in.gz", 6);
}

// A 100 ms scan gives 2000 ms, raised to the 15000 ms minimum; a 2000 ms scan gives 40000 ms.
int64_t IncomingCensus::pauseAfter(int64_t scanMs) { return std::max(kMinPauseMs, scanMs * kPauseFactor); }

// The result is dropped: a stopped scan simply leaves the earlier counts.
void IncomingCensus::scanNow() { state_->scan(); }

std::vector<IncomingCensus::Count> IncomingCensus::counts() const { return state_->copy(); }

std::vector<MetricSample> IncomingCensus::fileSamples() const { return files(counts()); }

std::vector<MetricSample> IncomingCensus::oldestAgeSamples() const {
    return oldestAges(state_->services.clock(), counts());
}

std::vector<MetricSample> IncomingCensus::freeByteSamples() const {
    return freeBytes(state_->services.fileSystem(), counts());
}

bool IncomingCensus::start(MetricsRegistry& registry) {
    // Any earlier thread is stopped and released before a new one is made.
    stop();
    // The registry's readers and the thread hold the state, never the census:
    // either may outlive it (a thread that ignored its stop is let go).
    const std::shared_ptr<State> state = state_;
    // The gauges are registered before the thread is made, so if it fails to start they stay and
    // read whatever counts the state holds.
    registry.gaugeFamily("ulmaro_incoming_files", "Stored files waiting in the incoming directory, as last counted.",
                         [state] { return files(state->copy()); });
    registry.gaugeFamily("ulmaro_incoming_oldest_file_age_seconds",
                         "Age of the oldest stored file in the incoming directory, in seconds; 0 without files.",
                         [state] { return oldestAges(state->services.clock(), state->copy()); });
    registry.gaugeFamily("ulmaro_incoming_free_bytes", "Bytes free to the server on the volume of the incoming directory.",
                         [state] { return freeBytes(state->services.fileSystem(), state->copy()); });
    try {
        thread_ = SmartPointer<ThreadInstance>(new ThreadInstance(std::function<int32_t()>([state] {
            Platform::Clock& clock = state->services.clock();
            while (!isStopRequested()) {
                const int64_t began = clock.monotonicMilliseconds();
                // A scan cut short by a stop ends the loop at once, without a pause.
                if (!state->scan()) break;
                // The pause is derived from this scan's own duration, so slower scans are spaced
                // further apart.
                pause(clock, pauseAfter(clock.monotonicMilliseconds() - began));
            }
            return 0;
        })));
        thread_->execute();
    } catch (JobException&) {
        // The half-made thread is dropped, so a later stop or the destructor finds none.
        thread_.release();
        return false;
    } catch (std::bad_alloc&) {
        thread_.release();
        return false;
    }
    return true;
}

void IncomingCensus::stop() {
    if (thread_.isNull()) return;
    thread_->stop(false, -1, kStopWaitMs);
    // The handle is released whether or not the thread ended within the wait.
    thread_.release();
}

}  // namespace Ulmaro
