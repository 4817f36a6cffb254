#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/FileException.h"
#include "support/Thrown.h"

namespace UlmaroTest {

// The FileException that fn throws; a failure of the test when it throws none.
template <class Fn>
Ulmaro::FileException exceptionOf(Fn fn) {
    return thrownBy<Ulmaro::FileException>(fn);
}

// The code of the FileException that fn throws; 0 when it throws none.
template <class Fn>
int32_t codeOf(Fn fn) {
    return thrownCode<Ulmaro::FileException>(fn, 0);
}

// Bytes of every value, in a run that does not repeat within a buffer.
inline std::string pattern(size_t size) {
    std::string text;
    text.reserve(size);
    for (size_t i = 0; i < size; ++i) text.push_back(static_cast<char>((i * 31) % 251));
    return text;
}

}  // namespace UlmaroTest
