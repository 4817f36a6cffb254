#pragma once

#include <atomic>

namespace Ulmaro::Platform {

// One operating-system service that tests may replace: the standard
// implementation unless a replacement is installed. The installer keeps
// ownership and restores the previous service before its replacement goes away.
template <class Interface, class Standard>
class ReplaceableService {
public:
    static Interface& current() {
        Interface* replacement = slot().load(std::memory_order_acquire);
        return replacement != nullptr ? *replacement : standard();
    }

    // nullptr restores the standard implementation; returns what was installed.
    static Interface* install(Interface* replacement) {
        return slot().exchange(replacement, std::memory_order_acq_rel);
    }

private:
    static std::atomic<Interface*>& slot() {
        static std::atomic<Interface*> installed{nullptr};
        return installed;
    }

    static Standard& standard() {
        static Standard instance;
        return instance;
    }
};

}  // namespace Ulmaro::Platform
