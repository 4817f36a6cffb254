#pragma once

#include <cstdint>

namespace UlmaroTest {

// After a join, the kernel may list the thread for a few more microseconds.
// Waits (bounded by seconds) until the thread id is no longer alive; false if it
// stays.
bool waitUntilThreadGone(uint32_t threadId);

}  // namespace UlmaroTest
