/*
 * Checks SmartPointer, a handle that shares one count cell among its copies, and
 * SmartComparisonPointer, which adds ordering by pointee. Tracked counts its own destructions in a
 * shared atomic, so each test can see whether and how often an object was deleted. The tests read
 * the count through getCount. It is positive while the object lives and zero for an empty handle.
 * It is negative once destroyObject has deleted the object while other handles still share the
 * cell. Those orphaned handles read as null but keep their share until they release it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "common/SmartComparisonPointer.h"
#include "common/SmartPointer.h"

using namespace Ulmaro;

namespace {

// Each deletion bumps the atomic it was given, and the virtual destructor lets deletion through a
// Tracked handle reach a Derived object.
struct Tracked {
    explicit Tracked(std::atomic<int>* deaths, int value = 0) : deaths(deaths), value(value) {}
    virtual ~Tracked() { ++*deaths; }
    std::atomic<int>* deaths;
    int value;
};

struct Derived : Tracked {
    using Tracked::Tracked;
};

// noexcept(false) is needed because destructors are otherwise implicitly noexcept, and the throw
// would call std::terminate before the test could check that release keeps it in.
struct ThrowsOnDestroy {
    ~ThrowsOnDestroy() noexcept(false) { throw 42; }
};

// Orders jobs by when: compare gives -1, 0 or 1 and each operator agrees with it, e.g. Job(10)
// against Job(20) gives -1 and less.
struct Job {
    explicit Job(int when) : when(when) {}
    int compare(const Job& other) const { return when < other.when ? -1 : (when > other.when ? 1 : 0); }
    bool operator<(const Job& o) const { return when < o.when; }
    bool operator<=(const Job& o) const { return when <= o.when; }
    bool operator>(const Job& o) const { return when > o.when; }
    bool operator>=(const Job& o) const { return when >= o.when; }
    bool operator==(const Job& o) const { return when == o.when; }
    bool operator!=(const Job& o) const { return when != o.when; }
    int when;
};

}  // namespace

// An empty handle counts 0, and release and destroyObject on it change nothing; a
// default-constructed handle is empty as well.
TEST(SmartPointerTest, NullHandleIsEmptyAndInert) {
    SmartPointer<Tracked> handle(nullptr);
    EXPECT_TRUE(handle.isNull());
    EXPECT_EQ(handle.getCount(), 0);
    handle.release();
    handle.destroyObject();
    EXPECT_TRUE(handle.isNull());
    SmartPointer<Tracked> defaulted;
    EXPECT_TRUE(defaulted.isNull());
    EXPECT_EQ(defaulted.get(), nullptr);
}

// Releasing one of two holders empties that handle without deleting; the count reaches zero only
// when b leaves the scope, and the object dies exactly once.
TEST(SmartPointerTest, LastReleaseDeletesOnce) {
    std::atomic<int> deaths{0};
    {
        SmartPointer<Tracked> a(new Tracked(&deaths, 7));
        SmartPointer<Tracked> b(a);
        EXPECT_EQ(a.getCount(), 2);
        EXPECT_EQ(b->value, 7);
        a.release();
        EXPECT_TRUE(a.isNull());
        EXPECT_EQ(deaths, 0);
    }
    EXPECT_EQ(deaths, 1);
}

// destroyObject deletes at once even with three holders, and the cell turns negative with the
// number of remaining holders: a, b and c at 3 become -2 for b and c.
TEST(SmartPointerTest, DestroyObjectOrphansTheOtherHolders) {
    std::atomic<int> deaths{0};
    SmartPointer<Tracked> a(new Tracked(&deaths));
    SmartPointer<Tracked> b(a);
    SmartPointer<Tracked> c(a);
    a.destroyObject();
    EXPECT_EQ(deaths, 1);
    EXPECT_TRUE(a.isNull());
    EXPECT_EQ(b.getCount(), -2);
    EXPECT_TRUE(b.isNull());
    EXPECT_TRUE(c.isNull());
    EXPECT_EQ(b.get(), nullptr);
    EXPECT_TRUE(b.isSameObject(c));

    SmartPointer<Tracked> d(b);  // copying an orphan makes the count more negative
    EXPECT_EQ(b.getCount(), -3);
    EXPECT_TRUE(d.isNull());

    // Each orphan gives up its share by release or destroyObject, and none of these deletes again,
    // so deaths stays 1.
    b.release();
    c.destroyObject();  // an orphan's destroy only gives up its share
    d.release();
    EXPECT_EQ(deaths, 1);
}

// With a single holder destroyObject acts as release: the object dies and the count reads 0, not a
// negative orphan count.
TEST(SmartPointerTest, DestroyOnOnlyHolderIsRelease) {
    std::atomic<int> deaths{0};
    SmartPointer<Tracked> a(new Tracked(&deaths));
    a.destroyObject();
    EXPECT_EQ(deaths, 1);
    EXPECT_TRUE(a.isNull());
    EXPECT_EQ(a.getCount(), 0);
}

// Self-assignment and assignment from a handle to the same object keep the count at 2. Assigning
// another object moves a's share, so b drops to 1 and other rises to 2, with nothing deleted.
TEST(SmartPointerTest, AssignmentSelfAndSameObject) {
    std::atomic<int> deaths{0};
    SmartPointer<Tracked> a(new Tracked(&deaths));
    SmartPointer<Tracked> b(a);
    auto& alias = a;
    a = alias;
    EXPECT_EQ(a.getCount(), 2);
    a = b;
    EXPECT_EQ(a.getCount(), 2);
    SmartPointer<Tracked> other(new Tracked(&deaths));
    a = other;
    EXPECT_EQ(b.getCount(), 1);
    EXPECT_EQ(other.getCount(), 2);
    EXPECT_EQ(deaths, 0);
}

TEST(SmartPointerTest, AssigningFromAHandleTheOldObjectOwns) {
    // p = p->next: the old object holds the only other share of the new one.
    struct Node {
        SmartPointer<Node> next;
        int id;
    };
    // p alone holds node 1, and node 1 alone holds node 2. Assignment must take its share of node
    // 2 before dropping node 1, because deleting node 1 deletes its next member, which is the very
    // handle being read.
    SmartPointer<Node> p(new Node{SmartPointer<Node>(new Node{SmartPointer<Node>(), 2}), 1});
    p = p->next;
    ASSERT_FALSE(p.isNull());
    EXPECT_EQ(p->id, 2);
    EXPECT_EQ(p.getCount(), 1);
}

// The base handle joins the derived handle's count cell, giving a count of 2, and the object dies
// once through the virtual destructor.
TEST(SmartPointerTest, DerivedHandleConvertsToBaseHandle) {
    std::atomic<int> deaths{0};
    SmartPointer<Derived> derived(new Derived(&deaths));
    SmartPointer<Tracked> base(derived);
    EXPECT_EQ(base.getCount(), 2);
    derived.release();
    base.release();
    EXPECT_EQ(deaths, 1);
}

// The destructor's exception must stay inside release, and the handle must still end empty.
TEST(SmartPointerTest, ThrowingDestructorDoesNotEscapeRelease) {
    SmartPointer<ThrowsOnDestroy> a(new ThrowsOnDestroy);
    EXPECT_NO_THROW(a.release());
    EXPECT_TRUE(a.isNull());
}

// Four threads copy, assign and drop handles to one object 2000 times each, and one of them
// destroys it midway. Count updates must neither be lost nor doubled, so after the joins and the
// last release the object has died exactly once. Twenty rounds make a race likelier to show.
TEST(SmartPointerTest, ConcurrentCopiesReleasesAndEarlyDestroy) {
    for (int round = 0; round < 20; ++round) {
        std::atomic<int> deaths{0};
        SmartPointer<Tracked> shared(new Tracked(&deaths));
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([shared, t] {
                for (int i = 0; i < 2000; ++i) {
                    SmartPointer<Tracked> copy(shared);
                    SmartPointer<Tracked> second;
                    second = copy;
                    // From here on, the handles of every thread are orphans, and their later
                    // releases must not delete a second time.
                    if (t == 0 && i == 1000) second.destroyObject();
                    (void)copy.isNull();
                }
            });
        }
        for (auto& thread : threads) thread.join();
        shared.release();
        EXPECT_EQ(deaths, 1);
    }
}

// compare follows the pointees, so 10 against 20 gives -1. Copies pass isSamePointer and the base
// isSameObject. After destroyObject both handles read null, also through the ComparisonPointer
// base. clear through that base gives up the orphan's share, so the count then reads 0.
TEST(SmartComparisonPointerTest, OrdersByPointeeAndOrphansReadEmpty) {
    SmartComparisonPointer<Job> early(new Job(10));
    SmartComparisonPointer<Job> late(new Job(20));
    EXPECT_EQ(early.compare(late), -1);
    EXPECT_EQ(late.compare(early), 1);
    EXPECT_EQ(early.compare(early), 0);
    EXPECT_TRUE(early.isLess(late));
    EXPECT_TRUE(late.isGreaterOrEqual(early));
    EXPECT_TRUE(early.isNotEqual(late));

    SmartComparisonPointer<Job> copy(early);
    EXPECT_TRUE(copy.isSamePointer(early));
    EXPECT_TRUE(copy.SmartPointer<Job>::isSameObject(early));
    early.destroyObject();
    EXPECT_TRUE(early.isNull());
    EXPECT_TRUE(copy.isNull());
    EXPECT_EQ(copy.get(), nullptr);
    ComparisonPointer<Job>& asComparison = copy;
    EXPECT_TRUE(asComparison.isNull());
    asComparison.clear();
    EXPECT_EQ(copy.getCount(), 0);
}

// Building from a plain SmartPointer joins its cell, giving 2. Assigning entry to other drops
// Job(6) and joins the cell, giving 3. Releasing other brings the count back to 2, and the base
// isNull reports the emptied handle.
TEST(SmartComparisonPointerTest, BuiltFromHandleSharesTheCell) {
    SmartPointer<Job> handle(new Job(5));
    SmartComparisonPointer<Job> entry(handle);
    EXPECT_EQ(handle.getCount(), 2);
    EXPECT_EQ(entry->when, 5);
    SmartComparisonPointer<Job> other(new Job(6));
    other = entry;
    EXPECT_EQ(handle.getCount(), 3);
    EXPECT_TRUE(other.isSamePointer(entry));
    other.release();
    EXPECT_TRUE(other.ComparisonPointer<Job>::isNull());
    EXPECT_EQ(handle.getCount(), 2);
}
