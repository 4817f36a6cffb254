/*
 * Tests HandleSlot, which holds one shared handle to a named object for other threads. store puts
 * a copy in, peek returns what is there or a null handle, and wait blocks until a handle is
 * present. release empties the slot, so waits throw PR_MISSING_LOGGER at once until the next
 * store. A handle destroyed through another holder makes the slot read as empty, and a
 * ThreadInstance stopped while waiting ends its wait with the same code.
 */
#include "network/HandleSlot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/ProtocolException.h"
#include "common/ThreadInstance.h"
#include "support/FakeClock.h"
#include "support/Thrown.h"

using namespace Ulmaro;

namespace {

struct Thing {
    explicit Thing(int v) : value(v) {}
    int value;
};

// Returns the code of the ProtocolException that wait throws.
int32_t codeOfWait(const HandleSlot& slot) {
    return UlmaroTest::thrownCode<ProtocolException>([&] { slot.wait<Thing>(); });
}

TEST(HandleSlotTest, StoresCopiesAndCountsDestroyedObjectsAsMissing) {
    UlmaroTest::FakeClock clock;
    HandleSlot slot("the thing");
    EXPECT_FALSE(slot.isValid());
    EXPECT_TRUE(slot.peek<Thing>().isNull());

    SmartPointer<Thing> thing(new Thing(4));
    slot.store(thing);
    EXPECT_TRUE(slot.isValid());
    EXPECT_EQ(slot.wait<Thing>()->value, 4);
    // Two holders: the test's handle and the slot's copy.
    EXPECT_EQ(thing.getCount(), 2);

    // One holder destroys it early: the slot's copy reads as empty.
    thing.destroyObject();
    EXPECT_FALSE(slot.isValid());
    EXPECT_TRUE(slot.peek<Thing>().isNull());
}

TEST(HandleSlotTest, AWaitEndsWhenTheHandleIsStored) {
    UlmaroTest::FakeClock clock;
    HandleSlot slot("the thing");
    std::atomic<int> seen{0};
    // Blocks in wait until the main thread stores the handle below.
    std::thread waiter([&] { seen = slot.wait<Thing>()->value; });
    slot.store(SmartPointer<Thing>(new Thing(9)));
    waiter.join();
    EXPECT_EQ(seen.load(), 9);
}

TEST(HandleSlotTest, AfterAReleaseWaitsEndAtOnceUntilTheNextStore) {
    UlmaroTest::FakeClock clock;
    HandleSlot slot("the thing");
    slot.store(SmartPointer<Thing>(new Thing(1)));
    SmartPointer<Thing> kept = slot.peek<Thing>();
    slot.release();
    EXPECT_FALSE(slot.isValid());
    EXPECT_EQ(codeOfWait(slot), ProtocolException::PR_MISSING_LOGGER);
    // A copy taken before lives on.
    EXPECT_EQ(kept->value, 1);
    slot.store(SmartPointer<Thing>(new Thing(2)));
    EXPECT_EQ(slot.wait<Thing>()->value, 2);
}

TEST(HandleSlotTest, AWorkerAskedToStopGivesUpWaiting) {
    HandleSlot slot("the thing");
    std::atomic<int32_t> code{0};
    std::atomic<bool> waiting{false};
    ThreadInstance worker([&]() -> int32_t {
        waiting = true;
        code = codeOfWait(slot);
        return 0;
    });
    worker.execute();
    while (!waiting) std::this_thread::yield();
    // The stop request reaches the blocked wait, which throws instead of waiting on for a store.
    EXPECT_EQ(worker.stop(false, -1, 5000), 1);
    EXPECT_EQ(code.load(), ProtocolException::PR_MISSING_LOGGER);
}

}  // namespace
