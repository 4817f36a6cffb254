#pragma once

namespace Ulmaro::Platform {

// Hands the allocator's free memory back to the system (malloc_trim): after
// thousands of connection threads have come and gone, their freed memory
// would otherwise stay with the process. Takes a few milliseconds; safe from
// any thread.
void returnFreeMemory();

}  // namespace Ulmaro::Platform
