#include "common/MetricHistogram.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace Ulmaro {

MetricHistogram::MetricHistogram(std::vector<double> bounds)
    : bounds_(std::move(bounds)), buckets_(new std::atomic<uint64_t>[bounds_.size() + 1]) {
    for (size_t i = 0; i <= bounds_.size(); ++i) buckets_[i].store(0, std::memory_order_relaxed);
}

void MetricHistogram::observe(double value) {
    // Would poison the sum for good.
    if (std::isnan(value)) return;
    // The first bound not below the value: a bucket holds what is at or below its bound.
    const size_t index =
        static_cast<size_t>(std::lower_bound(bounds_.begin(), bounds_.end(), value) - bounds_.begin());
    buckets_[index].fetch_add(1, std::memory_order_relaxed);
    sum_.fetch_add(value, std::memory_order_relaxed);
}

MetricHistogram::Snapshot MetricHistogram::snapshot() const {
    Snapshot result;
    result.cumulative.reserve(bounds_.size() + 1);
    uint64_t running = 0;
    for (size_t i = 0; i <= bounds_.size(); ++i) {
        running += buckets_[i].load(std::memory_order_relaxed);
        result.cumulative.push_back(running);
    }
    result.count = running;
    result.sum = sum_.load(std::memory_order_relaxed);
    return result;
}

}  // namespace Ulmaro
