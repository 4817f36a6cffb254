#include "support/ThreadEnd.h"

#include "platform/ThreadId.h"
#include "support/ProcessProbe.h"

namespace UlmaroTest {

bool waitUntilThreadGone(uint32_t threadId) {
    // Returns as soon as the thread is gone; the bound allows for a loaded machine.
    return eventually([threadId] { return !Ulmaro::Platform::isThreadAlive(threadId); }, 10000);
}

}  // namespace UlmaroTest
