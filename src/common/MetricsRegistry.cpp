/*
 * Registers metric families by name, each with one type. A family holds either series keyed by
 * labels (a counter, a gauge, a gauge read through a function, or a histogram) or a single reader
 * that returns all of its samples. Names and labels are checked when a metric is registered, and
 * registering the same name and labels again returns the existing object. render runs the hooks
 * registered to run before rendering, then writes every family in the order it was first
 * registered, as Prometheus text lines. One mutex covers both registration and rendering.
 */
#include "common/MetricsRegistry.h"

#include <charconv>
#include <cmath>
#include <set>
#include <stdexcept>

#include "platform/MutexLock.h"

namespace Ulmaro {

// Exactly one of counter, gauge, histogram or read is filled. render tests them in that order to
// choose the line format.
struct MetricsRegistry::Series {
    MetricLabels labels;
    std::unique_ptr<MetricCounter> counter;
    std::unique_ptr<MetricGauge> gauge;
    std::unique_ptr<MetricHistogram> histogram;
    std::function<double()> read;
};

struct MetricsRegistry::Family {
    std::string name;
    std::string help;
    Type type = Type::Counter;
    std::vector<std::unique_ptr<Series>> series;
    // Set for a family read as a whole; it then has no series of its own.
    std::function<std::vector<MetricSample>()> read;
};

namespace {

// Metric names may also contain and begin with ':', but label names may not.
bool isNameStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }

bool isNameChar(char c) { return isNameStart(c) || (c >= '0' && c <= '9'); }

bool isMetricName(const std::string& name) {
    if (name.empty() || !(isNameStart(name[0]) || name[0] == ':')) return false;
    for (char c : name) {
        if (!isNameChar(c) && c != ':') return false;
    }
    return true;
}

bool isLabelName(const std::string& name) {
    // A label name beginning with "__" is refused, as are an empty name and a name starting with a
    // digit.
    if (name.empty() || !isNameStart(name[0]) || name.compare(0, 2, "__") == 0) return false;
    for (char c : name) {
        if (!isNameChar(c)) return false;
    }
    return true;
}

// The first label name the format cannot carry, or nullptr.
const std::string* unusableLabel(const MetricLabels& labels, bool histogram) {
    std::set<std::string> seen;
    for (const auto& [name, value] : labels) {
        // Histogram series refuse "le" because render adds it to every bucket line. A name seen
        // earlier in the same labels is returned as the duplicate.
        if (!isLabelName(name) || (histogram && name == "le") || !seen.insert(name).second) return &name;
    }
    return nullptr;
}

void checkLabels(const MetricLabels& labels, bool histogram) {
    if (const std::string* name = unusableLabel(labels, histogram)) {
        throw std::invalid_argument("unusable metric label name \"" + *name + "\"");
    }
}

// Escapes a label value (with quotes) or a help text (without).
std::string escaped(const std::string& text, bool quotes) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '"' && quotes) {
            out += "\\\"";
        } else {
            out += c;
        }
    }
    return out;
}

std::string number(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
    // Whole numbers in full (a count of seconds), others as "0.0005" rather than "5e-04".
    if (std::trunc(value) == value && std::fabs(value) < 1e15) return std::to_string(static_cast<int64_t>(value));
    char buffer[32];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general);
    return std::string(buffer, result.ptr);
}

// {a="x",b="y"}, with an extra label last; nothing without labels.
std::string labelText(const MetricLabels& labels, const char* extraName = nullptr, const std::string& extra = {}) {
    if (labels.empty() && extraName == nullptr) return std::string();
    std::string out = "{";
    for (const auto& [name, value] : labels) {
        // A size above 1 means something has already been written after "{". Labels {job_name="a"}
        // with the extra le "0.5" give {job_name="a",le="0.5"}.
        if (out.size() > 1) out += ',';
        out += name + "=\"" + escaped(value, true) + "\"";
    }
    if (extraName != nullptr) {
        if (out.size() > 1) out += ',';
        out += std::string(extraName) + "=\"" + escaped(extra, true) + "\"";
    }
    return out + "}";
}

const char* typeName(int type) {
    static const char* const names[] = {"counter", "gauge", "histogram"};
    // The array is indexed by the integer value of a Type.
    return names[type];
}

}  // namespace

MetricsRegistry::MetricsRegistry() = default;

MetricsRegistry::~MetricsRegistry() = default;

// Callers hold mutex_. The first registration fixes the help text and the type, and later calls
// with another help text keep the first one. order_ records the first-registration order that
// render follows.
MetricsRegistry::Family& MetricsRegistry::family(const std::string& name, const std::string& help, Type type) {
    if (!isMetricName(name)) throw std::invalid_argument("unusable metric name \"" + name + "\"");
    std::unique_ptr<Family>& entry = families_[name];
    if (!entry) {
        entry = std::make_unique<Family>();
        entry->name = name;
        entry->help = help;
        entry->type = type;
        order_.push_back(entry.get());
    } else if (entry->type != type) {
        throw std::invalid_argument("metric \"" + name + "\" is registered as a " +
                                    typeName(static_cast<int>(entry->type)));
    }
    return *entry;
}

MetricsRegistry::Series& MetricsRegistry::series(const std::string& name, const std::string& help, Type type,
                                                 const MetricLabels& labels) {
    // Labels are checked before family() runs, so a bad label throws without creating an empty
    // family.
    checkLabels(labels, type == Type::Histogram);
    Family& owner = family(name, help, type);
    if (owner.read) throw std::invalid_argument("metric \"" + name + "\" is read as a whole family");
    // The series are searched linearly and the labels compared with ==. Each Series is held
    // through a unique_ptr, so references handed out survive the vector growing.
    for (const std::unique_ptr<Series>& existing : owner.series) {
        if (existing->labels == labels) return *existing;
    }
    owner.series.push_back(std::make_unique<Series>());
    owner.series.back()->labels = labels;
    return *owner.series.back();
}

void MetricsRegistry::readFamily(const std::string& name, const std::string& help, Type type,
                                 std::function<std::vector<MetricSample>()> read) {
    Platform::MutexLock hold(mutex_);
    Family& owner = family(name, help, type);
    // A family is either read whole or made of series, and series() refuses the other case. A
    // second call replaces the earlier reader.
    if (!owner.series.empty()) throw std::invalid_argument("metric \"" + name + "\" has series of its own");
    owner.read = std::move(read);
}

void MetricsRegistry::counterFamily(const std::string& name, const std::string& help,
                                    std::function<std::vector<MetricSample>()> read) {
    readFamily(name, help, Type::Counter, std::move(read));
}

void MetricsRegistry::gaugeFamily(const std::string& name, const std::string& help,
                                  std::function<std::vector<MetricSample>()> read) {
    readFamily(name, help, Type::Gauge, std::move(read));
}

MetricCounter& MetricsRegistry::counter(const std::string& name, const std::string& help,
                                        const MetricLabels& labels) {
    Platform::MutexLock hold(mutex_);
    Series& entry = series(name, help, Type::Counter, labels);
    // The counter is created on the first request, so repeated calls with the same name and labels
    // share one counter.
    if (!entry.counter) entry.counter = std::make_unique<MetricCounter>();
    return *entry.counter;
}

MetricGauge& MetricsRegistry::gauge(const std::string& name, const std::string& help, const MetricLabels& labels) {
    Platform::MutexLock hold(mutex_);
    Series& entry = series(name, help, Type::Gauge, labels);
    // A gauge series is either set directly or read through a function, never both; gaugeFunction
    // checks the reverse case.
    if (entry.read) throw std::invalid_argument("metric \"" + name + "\" is read through a function");
    if (!entry.gauge) entry.gauge = std::make_unique<MetricGauge>();
    return *entry.gauge;
}

void MetricsRegistry::gaugeFunction(const std::string& name, const std::string& help, std::function<double()> read,
                                    const MetricLabels& labels) {
    Platform::MutexLock hold(mutex_);
    Series& entry = series(name, help, Type::Gauge, labels);
    if (entry.gauge) throw std::invalid_argument("metric \"" + name + "\" is set directly");
    entry.read = std::move(read);
}

MetricHistogram& MetricsRegistry::histogram(const std::string& name, const std::string& help,
                                            const std::vector<double>& bounds, const MetricLabels& labels) {
    for (size_t i = 0; i < bounds.size(); ++i) {
        // !(a < b) also rejects equal neighbours, so bounds {0.1, 0.1} throw. Empty bounds are
        // accepted and leave only the +Inf bucket.
        if (!std::isfinite(bounds[i]) || (i > 0 && !(bounds[i - 1] < bounds[i]))) {
            throw std::invalid_argument("histogram \"" + name + "\" needs finite, increasing bounds");
        }
    }
    Platform::MutexLock hold(mutex_);
    Series& entry = series(name, help, Type::Histogram, labels);
    if (!entry.histogram) {
        entry.histogram = std::make_unique<MetricHistogram>(bounds);
    } else if (entry.histogram->bounds() != bounds) {
        throw std::invalid_argument("histogram \"" + name + "\" is registered with other bounds");
    }
    return *entry.histogram;
}

void MetricsRegistry::readBeforeEachRender(std::function<void()> read) {
    Platform::MutexLock hold(mutex_);
    // The hooks run in registration order at the start of each render, while mutex_ is held.
    readings_.push_back(std::move(read));
}

std::string MetricsRegistry::render() const {
    Platform::MutexLock hold(mutex_);
    for (const std::function<void()>& read : readings_) {
        try {
            read();
        } catch (...) {
            // Its families show what they show without it.
        }
    }
    std::string out;
    for (const Family* family : order_) {
        out += "# HELP " + family->name + " " + escaped(family->help, false) + "\n";
        out += "# TYPE " + family->name + " " + typeName(static_cast<int>(family->type)) + "\n";
        if (family->read) {
            std::vector<MetricSample> samples;
            try {
                samples = family->read();
            } catch (...) {
                // One unreadable family must not cost the whole page.
            }
            for (const MetricSample& sample : samples) {
                // A sample with an unusable label name is skipped rather than spoiling the page;
                // "le" is allowed here.
                if (unusableLabel(sample.labels, false) != nullptr) continue;
                out += family->name + labelText(sample.labels) + " " + number(sample.value) + "\n";
            }
            continue;
        }
        for (const std::unique_ptr<Series>& entry : family->series) {
            const std::string labels = labelText(entry->labels);
            if (entry->counter) {
                out += family->name + labels + " " + std::to_string(entry->counter->value()) + "\n";
            } else if (entry->gauge) {
                out += family->name + labels + " " + std::to_string(entry->gauge->value()) + "\n";
            } else if (entry->read) {
                // If the reader throws, the value stays NaN and is written as "NaN".
                double value = NAN;
                try {
                    value = entry->read();
                } catch (...) {
                    // One unreadable value must not cost the whole page.
                }
                out += family->name + labels + " " + number(value) + "\n";
            } else if (entry->histogram) {
                const MetricHistogram::Snapshot shot = entry->histogram->snapshot();
                const std::vector<double>& bounds = entry->histogram->bounds();
                // Buckets are cumulative. With bounds {0.1, 1} and observations 0.05, 0.5 and 3,
                // the lines are le="0.1" 1, le="1" 2 and le="+Inf" 3.
                for (size_t i = 0; i <= bounds.size(); ++i) {
                    const std::string bound = i < bounds.size() ? number(bounds[i]) : std::string("+Inf");
                    out += family->name + "_bucket" + labelText(entry->labels, "le", bound) + " " +
                           std::to_string(shot.cumulative[i]) + "\n";
                }
                // The sum and count come from the same snapshot as the buckets, so _count equals
                // the +Inf bucket.
                out += family->name + "_sum" + labels + " " + number(shot.sum) + "\n";
                out += family->name + "_count" + labels + " " + std::to_string(shot.count) + "\n";
            }
        }
    }
    return out;
}

}  // namespace Ulmaro
