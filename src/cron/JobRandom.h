#pragma once

#include <cstdint>
#include <vector>

namespace Ulmaro {

// The random delays of scheduled jobs: one generator for the whole process,
// values 0 to 32,767 whatever the C library's range. Starts from a fixed seed
// until the server seeds it at start-up. Tests seed it or make it give a
// sequence of their own. May be used from several threads.
class JobRandom {
public:
    static constexpr int32_t kMaximum = 32767;

    JobRandom() = delete;

    // The next value, 0 to kMaximum.
    static int32_t next();
    // Starts the generator afresh from the seed; ends a sequence.
    static void seed(uint32_t value);
    // Tests: next gives these values in turn, again from the first after the
    // last (each held within 0 to kMaximum). An empty list goes back to the
    // generator.
    static void useSequence(const std::vector<int32_t>& values);
};

}  // namespace Ulmaro
