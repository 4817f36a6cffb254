#include "support/ThreadEnd.h"

#include "platform/ThreadId.h"
#include "support/ProcessProbe.h"

namespace UlmaroTest {

bool waitUntilThreadGone(uint32_t threadId) {
    return eventually([threadId] { return !Ulmaro::Platform::isThreadAlive(threadId); }, 500);
}

}  // namespace UlmaroTest
