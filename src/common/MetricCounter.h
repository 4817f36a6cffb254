#pragma once

#include <atomic>
#include <cstdint>

namespace Ulmaro {

// A count that only grows (files, bytes, refusals). add is one relaxed atomic
// addition: it never blocks and may be called from any thread.
class MetricCounter {
public:
    MetricCounter() = default;
    MetricCounter(const MetricCounter&) = delete;
    MetricCounter& operator=(const MetricCounter&) = delete;

    void add(uint64_t amount = 1) { value_.fetch_add(amount, std::memory_order_relaxed); }
    uint64_t value() const { return value_.load(std::memory_order_relaxed); }

private:
    std::atomic<uint64_t> value_{0};
};

}  // namespace Ulmaro
