#include "common/Monopoly.h"

#include <system_error>

#include "common/Sleep.h"
#include "platform/MutexLock.h"
#include "platform/StopShield.h"
#include "platform/ThreadId.h"

namespace Ulmaro {

namespace {

constexpr uint32_t kRetryMilliseconds = 10;

std::string systemName(std::string name) {
    for (char& c : name) {
        if (c == '/' || c == '\\') c = '_';
    }
    return name;
}

}  // namespace

Monopoly::Monopoly() : named_(false) {}

Monopoly::Monopoly(const std::string& name) : named_(true), name_(systemName(name)) {}

Monopoly::~Monopoly() {
    if (named_) {
        Platform::MutexLock hold(namedGuard_);
        namedLevel_ = 0;
        systemLock_.release();
        return;
    }
    closing_.store(true);
    {
        // A grace for pollers, not a waiting point a stop request may cut short.
        Platform::StopShield shield;
        sleepMilliseconds(kRetryMilliseconds);
    }
    // A locked mutex must not be destroyed; give back what this thread still holds.
    if (owner_.load() == Platform::currentThreadId()) {
        while (level_.load() > 0) relaxUnnamed();
    }
}

bool Monopoly::enforce() {
    if (named_) return enforceNamed();
    try {
        section_.lock();
    } catch (const std::system_error&) {
        return false;
    }
    ++level_;
    owner_.store(Platform::currentThreadId());
    return true;
}

bool Monopoly::tryEnforce(bool& closing) {
    if (named_) return false;
    if (closing_.load()) {
        closing = true;
        return false;
    }
    closing = false;
    if (!section_.try_lock()) return false;
    ++level_;
    owner_.store(Platform::currentThreadId());
    return true;
}

bool Monopoly::enforceWithin(uint64_t milliseconds) {
    if (milliseconds == 0) return enforce();
    const uint64_t attempts = milliseconds / kRetryMilliseconds + 1;
    // Lock retries keep their time on a thread that was asked to stop.
    Platform::StopShield shield;
    for (uint64_t attempt = 0; attempt < attempts; ++attempt) {
        bool closing = false;
        if (named_ ? enforceNamed() : tryEnforce(closing)) return true;
        sleepMilliseconds(kRetryMilliseconds);
    }
    return false;
}

bool Monopoly::relax() { return named_ ? relaxNamed() : relaxUnnamed(); }

bool Monopoly::enforceNamed() {
    Platform::MutexLock hold(namedGuard_);
    if (namedLevel_ > 0) {
        ++namedLevel_;
        return true;
    }
    if (name_.empty() || systemLock_.isHeld()) return false;
    if (!systemLock_.tryAcquire(name_)) return false;
    namedLevel_ = 1;
    return true;
}

bool Monopoly::relaxNamed() {
    Platform::MutexLock hold(namedGuard_);
    if (namedLevel_ == 0) return true;
    if (--namedLevel_ > 0) return true;
    if (systemLock_.release()) return true;
    // Only a failed unlock leaves the name held; then the level stays taken.
    if (systemLock_.isHeld()) namedLevel_ = 1;
    return false;
}

bool Monopoly::relaxUnnamed() {
    if (level_.load() == 0) return true;
    if (owner_.load() != Platform::currentThreadId()) return false;
    if (--level_ == 0) owner_.store(0);
    section_.unlock();
    return true;
}

}  // namespace Ulmaro
