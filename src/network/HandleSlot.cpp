/*
 * Holds at most one box under a mutex. Storing replaces the box and reopens the slot, and release
 * empties it and marks it released. Readers get a shared_ptr copy of the box, so its handle stays
 * alive while they use it even if the slot changes meanwhile. waitBox polls every 100 ms rather
 * than using a condition variable, so stores need not notify anyone.
 */
#include "network/HandleSlot.h"

#include <utility>

#include "common/ProtocolException.h"
#include "common/Sleep.h"
#include "common/StopRequest.h"

namespace Ulmaro {

namespace {

constexpr uint32_t kWaitStepMilliseconds = 100;

}  // namespace

HandleSlot::HandleSlot(std::string what) : what_(std::move(what)) {}

void HandleSlot::storeBox(std::shared_ptr<const Box> box) {
    std::shared_ptr<const Box> previous;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        previous = std::move(box_);
        box_ = std::move(box);
        // A store reopens a released slot even when the new box is invalid; waits then keep
        // polling until a valid box arrives.
        released_ = false;
    }
    // The previous handle goes outside the lock: its object's destructor may log.
}

void HandleSlot::release() {
    std::shared_ptr<const Box> previous;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        // As in storeBox, the old box is destroyed when previous goes out of scope, after the lock
        // is released.
        previous = std::move(box_);
        released_ = true;
    }
}

bool HandleSlot::isValid() const { return peekBox() != nullptr; }

std::shared_ptr<const HandleSlot::Box> HandleSlot::peekBox() const {
    std::lock_guard<std::mutex> hold(mutex_);
    // A box whose handle is null counts as absent.
    if (box_ && box_->isValid()) return box_;
    return nullptr;
}

std::shared_ptr<const HandleSlot::Box> HandleSlot::waitBox() const {
    for (;;) {
        {
            std::lock_guard<std::mutex> hold(mutex_);
            if (box_ && box_->isValid()) return box_;
            if (released_) {
                ULMARO_THROW(ProtocolException, ProtocolException::PR_MISSING_LOGGER,
                             "ProtocolHandler: " + what_ + " has been released");
            }
        }
        // A thread left over from a core that is gone must not take up the next core's objects.
        if (isStopRequested()) {
            ULMARO_THROW(ProtocolException, ProtocolException::PR_MISSING_LOGGER,
                         "ProtocolHandler: stopped while waiting for " + what_);
        }
        // The sleep is outside the lock, so stores and releases are never held up by a waiter.
        sleepMilliseconds(kWaitStepMilliseconds);
    }
}

}  // namespace Ulmaro
