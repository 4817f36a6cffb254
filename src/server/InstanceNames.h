#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace Ulmaro {

// Counts the counter on and names a run by it: the base name, "-" and the
// new count in signed decimal. A count that would read -1 becomes 1. The
// names are labels for the log; the counters may be shared by any threads.
std::string makeInstanceName(const std::string& base, std::atomic<uint32_t>& counter);

// Whether every character is a hexadecimal digit or ASCII punctuation (true
// for an empty text): a network address rather than a host name.
bool isAddressText(const std::string& text);

}  // namespace Ulmaro
