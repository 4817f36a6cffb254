#pragma once

#include <cstddef>
#include <cstdint>

namespace Ulmaro {

// Tells when a storm of connections has passed: at least kStormSize were
// open at a time, no more than a quarter of that peak are open now, and the
// count has stood still for kSettleMilliseconds, so that the threads of the
// storm have let go of their memory. The listener then hands that memory
// back to the system. Used by the listener thread only.
class StormWatch {
public:
    static constexpr size_t kStormSize = 256;
    static constexpr int64_t kSettleMilliseconds = 1000;

    StormWatch() = default;
    StormWatch(const StormWatch&) = delete;
    StormWatch& operator=(const StormWatch&) = delete;

    // The connections open now, at a monotonic time in milliseconds; true
    // when a storm has just passed.
    bool passed(size_t open, int64_t now);

private:
    size_t peak_ = 0;
    size_t last_ = 0;
    int64_t lastChange_ = 0;
};

}  // namespace Ulmaro
