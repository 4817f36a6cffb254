#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace Ulmaro {

// The file checksum of the version-2 transfer: sum := sum * 37 + v for every
// byte in order, v being the byte as a signed 8-bit value, from 0, modulo
// 2^64. The result is that of the byte-by-byte rule; the work goes in groups
// of eight bytes whose products do not depend on each other.
class CheckSum {
public:
    void add(const void* data, size_t count);
    uint64_t value() const { return sum_; }

    static uint64_t of(const std::string& bytes);

private:
    uint64_t sum_ = 0;
};

}  // namespace Ulmaro
