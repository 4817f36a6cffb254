#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/MetricCounter.h"
#include "common/MetricGauge.h"
#include "common/MetricHistogram.h"
#include "platform/Mutex.h"

namespace Ulmaro {

// Label names and values of one series, in the order they are shown.
using MetricLabels = std::vector<std::pair<std::string, std::string>>;

// One series of a family read when the text is made.
struct MetricSample {
    MetricLabels labels;
    double value = 0;
};

// The counters, gauges and histograms of a program by name and labels, and
// their text in the Prometheus exposition format (version 0.0.4).
//
// May be used from any thread. Registering takes a lock and returns a
// reference that stays valid for the registry's life: callers register once
// and then count through the reference without any lock. Registering the same name and labels again returns the same
// series. A name, label name or histogram bounds that the format cannot
// carry, or a name registered before as another type, is a programming
// error and throws std::invalid_argument.
class MetricsRegistry {
public:
    static constexpr char kContentType[] = "text/plain; version=0.0.4; charset=utf-8";

    MetricsRegistry();
    ~MetricsRegistry();
    MetricsRegistry(const MetricsRegistry&) = delete;
    MetricsRegistry& operator=(const MetricsRegistry&) = delete;

    MetricCounter& counter(const std::string& name, const std::string& help, const MetricLabels& labels = {});
    MetricGauge& gauge(const std::string& name, const std::string& help, const MetricLabels& labels = {});
    // bounds: finite, strictly increasing upper bounds; +Inf is implied.
    MetricHistogram& histogram(const std::string& name, const std::string& help, const std::vector<double>& bounds,
                               const MetricLabels& labels = {});
    // A gauge read when the text is made (a duration, a size kept elsewhere).
    // Registering it again replaces the function. It is called under the
    // registry's lock: it must not register anything.
    void gaugeFunction(const std::string& name, const std::string& help, std::function<double()> read,
                       const MetricLabels& labels = {});
    // A whole family of counters or gauges read when the text is made, for
    // series that come and go (one per job, per directory): its HELP and
    // TYPE show even while it has none. Registering it again replaces the
    // function; called under the registry's lock like a gauge function. A
    // family that throws shows no series; a sample whose labels the format
    // cannot carry is left out.
    void counterFamily(const std::string& name, const std::string& help,
                       std::function<std::vector<MetricSample>()> read);
    void gaugeFamily(const std::string& name, const std::string& help,
                     std::function<std::vector<MetricSample>()> read);

    // Called at the start of every rendering, before any series is read, and
    // under the registry's lock like a gauge function: one reading that
    // several families then show alike. One that throws is passed over.
    void readBeforeEachRender(std::function<void()> read);

    // Every family in the order of its first registration, each with its
    // HELP and TYPE lines and its series in the order of registration.
    std::string render() const;

private:
    enum class Type { Counter, Gauge, Histogram };
    struct Series;
    struct Family;

    Family& family(const std::string& name, const std::string& help, Type type) REQUIRES(mutex_);
    Series& series(const std::string& name, const std::string& help, Type type, const MetricLabels& labels)
        REQUIRES(mutex_);
    void readFamily(const std::string& name, const std::string& help, Type type,
                    std::function<std::vector<MetricSample>()> read);

    // Guards families_, order_ and readings_; the instruments themselves are atomic.
    mutable Platform::Mutex mutex_;
    std::map<std::string, std::unique_ptr<Family>> families_ GUARDED_BY(mutex_);
    std::vector<const Family*> order_ GUARDED_BY(mutex_);
    std::vector<std::function<void()>> readings_ GUARDED_BY(mutex_);
};

}  // namespace Ulmaro
