/*
 * Builds run names from counters shared between threads, and tells network address texts apart
 * from host names.
 */
#include "server/InstanceNames.h"

#include <cctype>

#include "common/StringUtils.h"

namespace Ulmaro {

std::string makeInstanceName(const std::string& base, std::atomic<uint32_t>& counter) {
    uint32_t current = counter.load();
    uint32_t next = 0;
    // The exchange fails when another thread moved the counter first (or spuriously), reloading
    // current, so the loop retries; e.g. a counter at 0xFFFFFFFE gives 1, never -1.
    do {
        next = current + 1;
        if (next == 0xFFFFFFFFu) next = 1;
    } while (!counter.compare_exchange_weak(current, next));
    return base + "-" + longToString(static_cast<int32_t>(next));
}

bool isAddressText(const std::string& text) {
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // The "C" locale: the bytes below 0x80 only.
        if (std::isxdigit(byte) == 0 && std::ispunct(byte) == 0) return false;
    }
    return true;
}

}  // namespace Ulmaro
