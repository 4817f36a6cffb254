#include "platform/Memory.h"

#include <malloc.h>

namespace Ulmaro::Platform {

void returnFreeMemory() { ::malloc_trim(0); }

}  // namespace Ulmaro::Platform
