#pragma once

#include <cstddef>

namespace Ulmaro {

// Tells when a storm of connections has passed: once at least kStormSize
// were open at a time and no more than a quarter of that peak are open now.
// The listener then hands the memory the storm freed back to the system.
// Used by the listener thread only.
class StormWatch {
public:
    static constexpr size_t kStormSize = 256;

    StormWatch() = default;
    StormWatch(const StormWatch&) = delete;
    StormWatch& operator=(const StormWatch&) = delete;

    // The connections open now; true when a storm has just passed.
    bool passed(size_t open);

private:
    size_t peak_ = 0;
};

}  // namespace Ulmaro
