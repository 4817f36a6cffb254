#pragma once

#include <cstdint>
#include <string>

namespace UlmaroCorelib {

// One value in a stream: its type tag and its text. A plain value.
struct Primitive {
    static constexpr int32_t kBool = 0;
    static constexpr int32_t kInt32 = 3;
    static constexpr int32_t kUInt32 = 4;
    static constexpr int32_t kInt64 = 5;
    static constexpr int32_t kUInt64 = 6;
    static constexpr int32_t kDouble = 7;
    static constexpr int32_t kText = 9;
    static constexpr int32_t kWideText = 10;
    static constexpr int32_t kChar = 12;
    static constexpr int32_t kUShort = 13;
    // Marks a primitive that holds no value yet; never stored.
    static constexpr int32_t kEmpty = 14;

    int32_t tag = kEmpty;
    // Wide texts: the 16-bit code units, low byte first.
    std::string text;
};

}  // namespace UlmaroCorelib
