#pragma once

namespace Ulmaro::Platform {

// Hands the allocator's free memory back to the system (malloc_trim): after
// thousands of connection threads have come and gone, their freed memory
// would otherwise stay with the process. Takes a few milliseconds; safe from
// any thread.
void returnFreeMemory();

// Sets the allocator up so that what thousands of short-lived threads freed
// can go back to the system: kMemoryArenas arenas, no fast bins, a fixed
// trim threshold. Once, before the threads start.
constexpr int kMemoryArenas = 4;
constexpr int kTrimThresholdBytes = 128 * 1024;
void prepareAllocatorForThreads();

}  // namespace Ulmaro::Platform
