#pragma once

#include <mutex>

#include "platform/Mutex.h"

namespace Ulmaro::Platform {

// std::recursive_mutex as a capability for Clang's thread-safety analysis.
// The analysis does not model re-entry: a function that takes it again
// while its caller holds it is declared REQUIRES or leaves the taking to its
// caller.
using RecursiveMutex = BasicMutex<std::recursive_mutex>;

}  // namespace Ulmaro::Platform
