#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace Ulmaro {

// How often observed values fell at or below each of a fixed list of upper
// bounds, with their count and sum (durations in seconds, sizes in bytes).
// observe takes no lock (a few relaxed atomic operations) and may be called
// from any thread; a snapshot taken meanwhile may miss the last observation
// in its sum but its buckets always add up to its count.
class MetricHistogram {
public:
    struct Snapshot {
        // Per bound, the observations at or below it; one more entry for +Inf.
        std::vector<uint64_t> cumulative;
        double sum = 0;
        uint64_t count = 0;
    };

    // bounds must be finite and strictly increasing (the registry checks it).
    explicit MetricHistogram(std::vector<double> bounds);
    MetricHistogram(const MetricHistogram&) = delete;
    MetricHistogram& operator=(const MetricHistogram&) = delete;

    void observe(double value);
    const std::vector<double>& bounds() const { return bounds_; }
    Snapshot snapshot() const;

private:
    const std::vector<double> bounds_;
    // One per bound and one for values above the last; not cumulative.
    const std::unique_ptr<std::atomic<uint64_t>[]> buckets_;
    std::atomic<double> sum_{0};
};

}  // namespace Ulmaro
