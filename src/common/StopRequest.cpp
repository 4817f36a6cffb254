/*
 * Answers a worker thread's questions about its own stop through the calling thread's
 * ThreadControl. A thread without one never reads as stopped or terminated.
 */
#include "common/StopRequest.h"

#include "platform/ThreadControl.h"

namespace Ulmaro {

bool isStopRequested() { return currentStopMessage() != STOP_NONE; }

bool isTerminationRequested() {
    const Platform::ThreadControl* control = Platform::ThreadControl::current();
    return control != nullptr && control->isTerminationRequested();
}

int32_t currentStopMessage() {
    const Platform::ThreadControl* control = Platform::ThreadControl::current();
    return control != nullptr ? control->stopMessage() : STOP_NONE;
}

}  // namespace Ulmaro
