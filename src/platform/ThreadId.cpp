#include "platform/ThreadId.h"

#include <pthread.h>
#include <unistd.h>

#include <string>

namespace Ulmaro::Platform {

namespace {

// Asked for every received file's name: kept per thread instead of asking
// the kernel each time. 0 until asked; a forked child starts afresh.
thread_local uint32_t cachedThreadId = 0;

void forgetThreadId() { cachedThreadId = 0; }

}  // namespace

uint32_t currentThreadId() {
    static const int registered = ::pthread_atfork(nullptr, nullptr, &forgetThreadId);
    static_cast<void>(registered);
    if (cachedThreadId == 0) cachedThreadId = static_cast<uint32_t>(::gettid());
    return cachedThreadId;
}

uint32_t currentProcessId() { return static_cast<uint32_t>(::getpid()); }

bool isThreadAlive(uint32_t threadId) {
    if (threadId == 0) return false;
    // The kernel lists exactly the live threads of this process here.
    const std::string path = "/proc/self/task/" + std::to_string(threadId);
    return ::access(path.c_str(), F_OK) == 0;
}

}  // namespace Ulmaro::Platform
