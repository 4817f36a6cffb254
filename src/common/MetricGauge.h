#pragma once

#include <atomic>
#include <cstdint>

namespace Ulmaro {

// A value that goes up and down (open connections, records held). Every
// operation is one relaxed atomic: it never blocks and may be called from
// any thread.
class MetricGauge {
public:
    MetricGauge() = default;
    MetricGauge(const MetricGauge&) = delete;
    MetricGauge& operator=(const MetricGauge&) = delete;

    void set(int64_t value) { value_.store(value, std::memory_order_relaxed); }
    void add(int64_t amount = 1) { value_.fetch_add(amount, std::memory_order_relaxed); }
    void subtract(int64_t amount = 1) { value_.fetch_sub(amount, std::memory_order_relaxed); }
    int64_t value() const { return value_.load(std::memory_order_relaxed); }

private:
    std::atomic<int64_t> value_{0};
};

}  // namespace Ulmaro
