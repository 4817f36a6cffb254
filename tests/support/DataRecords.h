#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace UlmaroTest {

// Text of the given size that compresses as data files do: records that
// repeat with changes. For tests and benchmarks.
inline std::string dataRecords(size_t size) {
    std::string text;
    for (uint64_t n = 0; text.size() < size; ++n) {
        text += std::to_string(1700000000 + n * 7) + ";user" + std::to_string(n % 13) + ";host" +
                std::to_string(n % 41) + ".example.com;process" + std::to_string(n % 17) + ";" +
                std::to_string((n * 7919) % 99991) + ";" + std::to_string((n * 104729) % 4096) + "\n";
    }
    text.resize(size);
    return text;
}

}  // namespace UlmaroTest
