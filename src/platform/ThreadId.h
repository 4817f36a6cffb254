#pragma once

#include <cstdint>

namespace Ulmaro::Platform {

// The kernel's id of the calling thread (gettid); unique among the live
// threads of the machine, may be reused after the thread has ended.
uint32_t currentThreadId();

// The id of this process (getpid).
uint32_t currentProcessId();

// Whether a thread of this process with that id still runs. A reused id
// reads as alive, as it does for any id-based check.
bool isThreadAlive(uint32_t threadId);

}  // namespace Ulmaro::Platform
