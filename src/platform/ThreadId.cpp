#include "platform/ThreadId.h"

#include <string>
#include <unistd.h>

namespace Ulmaro::Platform {

uint32_t currentThreadId() { return static_cast<uint32_t>(::gettid()); }

uint32_t currentProcessId() { return static_cast<uint32_t>(::getpid()); }

bool isThreadAlive(uint32_t threadId) {
    if (threadId == 0) return false;
    // The kernel lists exactly the live threads of this process here.
    const std::string path = "/proc/self/task/" + std::to_string(threadId);
    return ::access(path.c_str(), F_OK) == 0;
}

}  // namespace Ulmaro::Platform
