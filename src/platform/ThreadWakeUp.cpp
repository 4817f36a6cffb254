/*
 * Registers a wake-up with the calling thread's control block for this object's lifetime; does
 * nothing when current() is null.
 */
#include "platform/ThreadWakeUp.h"

#include <utility>

#include "platform/ThreadControl.h"

namespace Ulmaro::Platform {

ThreadWakeUp::ThreadWakeUp(std::function<void()> wakeUp) : control_(ThreadControl::current()) {
    if (control_ != nullptr) id_ = control_->addWakeUp(std::move(wakeUp));
}

ThreadWakeUp::~ThreadWakeUp() {
    if (control_ != nullptr) control_->removeWakeUp(id_);
}

}  // namespace Ulmaro::Platform
