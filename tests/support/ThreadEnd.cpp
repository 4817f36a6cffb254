#include "support/ThreadEnd.h"

#include <chrono>
#include <thread>

#include "platform/ThreadId.h"

namespace UlmaroTest {

bool waitUntilThreadGone(uint32_t threadId) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    while (Ulmaro::Platform::isThreadAlive(threadId)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

}  // namespace UlmaroTest
