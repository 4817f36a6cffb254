#include "platform/Memory.h"

#include <malloc.h>

namespace Ulmaro::Platform {

void returnFreeMemory() { ::malloc_trim(0); }

void prepareAllocatorForThreads() {
    // The free memory of a thread's arena goes back only from the arena's
    // top, and only when a free merges into it: fast bins never merge, and
    // the threshold must not grow after large frees.
    ::mallopt(M_ARENA_MAX, kMemoryArenas);
    ::mallopt(M_MXFAST, 0);
    ::mallopt(M_TRIM_THRESHOLD, kTrimThresholdBytes);
}

}  // namespace Ulmaro::Platform
