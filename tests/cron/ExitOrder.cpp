#include "common/MonopolyRegistry.h"
#include "platform/Clock.h"

namespace {

// The registry's lock sleeps briefly when it is destroyed at exit, through
// the system clock; most tests here run on a fake clock, so the system clock
// could otherwise be made after the registry and be gone before it.
struct ExitOrder {
    ExitOrder() {
        Ulmaro::Platform::currentClock();
        Ulmaro::MonopolyRegistry::instance();
    }
} exitOrder;

}  // namespace
