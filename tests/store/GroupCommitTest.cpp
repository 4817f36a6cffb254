#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "logger/LogBatch.h"
#include "logger/LogCommons.h"
#include "logger/LoggerCentre.h"
#include "logger/LoggerUnit.h"
#include "logger/ParamStream.h"
#include "platform/Futex.h"
#include "store/GroupCommit.h"
#include "store/GroupCommits.h"
#include "support/FakeClock.h"
#include "support/FaultyFileSystem.h"
#include "support/LogCapture.h"
#include "support/ProcessProbe.h"
#include "support/TempDir.h"

using namespace Ulmaro;
using UlmaroTest::eventually;
using UlmaroTest::FaultyFileSystem;
using UlmaroTest::FileCall;
using UlmaroTest::TempDir;

namespace {

constexpr int32_t kPatienceMs = 60000;

// A gate the first sync waits at until the test opens it.
class Gate {
public:
    void wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        opened_.wait(lock, [this] { return open_; });
    }
    void open() {
        std::lock_guard<std::mutex> guard(mutex_);
        open_ = true;
        opened_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable opened_;
    bool open_ = false;
};

class GroupCommitTest : public ::testing::Test {
protected:
    std::shared_ptr<GroupCommit> commit() {
        int error = 0;
        std::shared_ptr<GroupCommit> kept = commits_.forDirectory(dir_.path(), error);
        EXPECT_TRUE(kept) << error;
        return kept;
    }

    // Counts every sync in syncs; the first waits at the gate, and those whose
    // number fails() picks fail with EIO.
    static void gateSyncs(FaultyFileSystem& fs, Gate& gate, std::atomic<int>& syncs,
                          std::function<bool(int number)> fails) {
        fs.watch([&gate, &syncs, fails](FileCall call, const std::vector<std::string>&, bool done) {
            if ((call != FileCall::Sync && call != FileCall::SyncFileSystem) || done) return 0;
            const int number = ++syncs;
            if (number == 1) gate.wait();
            return fails(number) ? EIO : 0;
        });
    }

    UlmaroTest::FakeClock clock_;
    TempDir dir_;
    GroupCommits commits_;
};

TEST_F(GroupCommitTest, ALoneCallerSyncsAtOnceEachTime) {
    FaultyFileSystem fs;
    const std::shared_ptr<GroupCommit> kept = commit();
    for (int n = 1; n <= 3; ++n) EXPECT_EQ(kept->syncAfterNow(Durability::File).errorNumber(), 0);
    EXPECT_EQ(kept->syncCount(), 3u);
    EXPECT_EQ(fs.count(FileCall::Sync, dir_.path()), 3);
    EXPECT_EQ(kept->syncAfterNow(Durability::Batch).errorNumber(), 0);
    EXPECT_EQ(fs.count(FileCall::SyncFileSystem), 1);
    // The directory stays open: asked again, it is the same one.
    EXPECT_EQ(commit(), kept);
    EXPECT_EQ(fs.count(FileCall::Open), 1);
    // A failed sync names its directory and keeps the system's error.
    fs.fail(FileCall::Sync, EIO, dir_.path(), 1);
    const Status failed = kept->syncAfterNow(Durability::File);
    EXPECT_TRUE(failed.isIoError());
    EXPECT_EQ(failed.errorNumber(), EIO);
    EXPECT_NE(failed.message().find("syncing " + dir_.path()), std::string::npos) << failed.toString();
}

// While one sync runs, callers wait for the next one: it begins after them,
// serves them all, and its failure is theirs alone. A round with one caller
// in batch mode syncs the whole file system for all.
TEST_F(GroupCommitTest, CallersDuringASyncShareTheNextAndItsResult) {
    for (const Durability second : {Durability::File, Durability::Batch}) {
        FaultyFileSystem fs;
        commits_.releaseUnused();
        const std::shared_ptr<GroupCommit> kept = commit();
        Gate gate;
        std::atomic<int> syncs{0};
        gateSyncs(fs, gate, syncs, [](int number) { return number == 2; });
        int first = -1;
        std::thread leader([&] { first = kept->syncAfterNow(Durability::File).errorNumber(); });
        EXPECT_TRUE(eventually([&] { return syncs.load() == 1; }, kPatienceMs));
        constexpr int kFollowers = 9;
        std::vector<int> results(kFollowers, -1);
        std::vector<std::thread> followers;
        for (int n = 0; n < kFollowers; ++n) {
            followers.emplace_back([&, n] {
                results[n] = kept->syncAfterNow(n == 0 ? second : Durability::File).errorNumber();
            });
        }
        EXPECT_TRUE(eventually([&] { return kept->waitingForNext() == kFollowers; }, kPatienceMs));
        // Nobody is let through before the running sync has ended.
        EXPECT_EQ(syncs.load(), 1);
        gate.open();
        leader.join();
        for (std::thread& follower : followers) follower.join();
        fs.watch(nullptr);
        EXPECT_EQ(first, 0);
        EXPECT_EQ(results, std::vector<int>(kFollowers, EIO));
        EXPECT_EQ(kept->syncCount(), 2u);
        EXPECT_EQ(fs.count(FileCall::SyncFileSystem), second == Durability::Batch ? 1 : 0);
    }
}

// A caller that hands off: its wait ends when it is told, and the thread
// that told it is kept.
class RecordingHandoff : public GroupCommit::Handoff {
public:
    void succeeded() noexcept override { tell(true); }
    void failed() noexcept override { tell(false); }
    void await() noexcept override {
        std::unique_lock<std::mutex> lock(mutex_);
        told_.wait_for(lock, std::chrono::milliseconds(kPatienceMs), [this] { return calls_ > 0; });
    }
    int calls() const {
        std::lock_guard<std::mutex> guard(mutex_);
        return calls_;
    }
    bool success() const {
        std::lock_guard<std::mutex> guard(mutex_);
        return success_;
    }
    std::thread::id teller() const {
        std::lock_guard<std::mutex> guard(mutex_);
        return teller_;
    }

private:
    void tell(bool success) {
        std::lock_guard<std::mutex> guard(mutex_);
        ++calls_;
        success_ = success;
        teller_ = std::this_thread::get_id();
        told_.notify_all();
    }

    mutable std::mutex mutex_;
    std::condition_variable told_;
    int calls_ = 0;
    bool success_ = false;
    std::thread::id teller_;
};

// The callers that join a round after its first hand off: its leader (that
// first caller, who waited to lead) tells each the outcome once the sync has
// ended, never before, and each returns it; a failed sync of the file system
// since a caller's mark fails it even when its own round's sync succeeded.
// The first caller of a round, and one that found no sync running, never
// hand off.
TEST_F(GroupCommitTest, CallersWhoHandOffAreToldByTheirRoundsLeader) {
    enum class Failing { None, TheirSync, AnEarlierSync };
    for (const Failing failing : {Failing::None, Failing::TheirSync, Failing::AnEarlierSync}) {
        const int label = static_cast<int>(failing);
        FaultyFileSystem fs;
        commits_.releaseUnused();
        const std::shared_ptr<GroupCommit> kept = commit();
        const uint64_t mark = kept->fileSystemFailureMark();
        Gate gate;
        std::atomic<int> syncs{0};
        gateSyncs(fs, gate, syncs, [failing](int number) {
            return (number == 1 && failing == Failing::AnEarlierSync) || (number == 2 && failing == Failing::TheirSync);
        });
        RecordingHandoff alone;
        int first = -1;
        std::thread leader([&] { first = kept->syncAfterNow(Durability::Batch, false, &alone).errorNumber(); });
        EXPECT_TRUE(eventually([&] { return syncs.load() == 1; }, kPatienceMs)) << label;
        RecordingHandoff opener;
        opener.checkFileSystemSince(mark);
        int opened = -1;
        std::thread::id openerThread;
        std::thread second([&] {
            openerThread = std::this_thread::get_id();
            opened = kept->syncAfterNow(Durability::Batch, false, &opener).errorNumber();
        });
        EXPECT_TRUE(eventually([&] { return kept->waitingForNext() == 1; }, kPatienceMs)) << label;
        constexpr int kHandingOff = 3;
        std::vector<RecordingHandoff> handoffs(kHandingOff);
        std::vector<int> results(kHandingOff, -1);
        std::vector<std::thread> callers;
        for (int n = 0; n < kHandingOff; ++n) {
            handoffs[n].checkFileSystemSince(mark);
            callers.emplace_back([&, n] { results[n] = kept->syncAfterNow(Durability::Batch, false, &handoffs[n]).errorNumber(); });
        }
        EXPECT_TRUE(eventually([&] { return kept->waitingForNext() == 1 + kHandingOff; }, kPatienceMs)) << label;
        // Nobody is told before the sync that serves them has run.
        for (const RecordingHandoff& handoff : handoffs) EXPECT_EQ(handoff.calls(), 0) << label;
        gate.open();
        leader.join();
        second.join();
        for (std::thread& caller : callers) caller.join();
        fs.watch(nullptr);
        EXPECT_EQ(kept->syncCount(), 2u) << label;
        EXPECT_FALSE(alone.handedOff()) << label;
        EXPECT_FALSE(opener.handedOff()) << label;
        EXPECT_EQ(alone.calls() + opener.calls(), 0) << label;
        EXPECT_EQ(first, failing == Failing::AnEarlierSync ? EIO : 0) << label;
        // The opener looks at the file system's failures itself, after it returns.
        EXPECT_EQ(opened, failing == Failing::TheirSync ? EIO : 0) << label;
        for (int n = 0; n < kHandingOff; ++n) {
            EXPECT_TRUE(handoffs[n].handedOff()) << label << " " << n;
            EXPECT_EQ(handoffs[n].calls(), 1) << label << " " << n;
            EXPECT_EQ(handoffs[n].teller(), openerThread) << label << " " << n;
            EXPECT_EQ(handoffs[n].success(), failing == Failing::None) << label << " " << n;
            EXPECT_EQ(results[n], failing == Failing::None ? 0 : EIO) << label << " " << n;
        }
    }
}

// The system's futex, whose waits end now and then by themselves (as the
// system's may) and whose wakes, once armed, wait until the test says; then
// each wake reads its word, as the kernel would.
class LateWakeFutex : public Platform::Futex {
public:
    void wait(std::atomic<int>& word, int expected) override { waitFor(word, expected, 5); }
    bool waitFor(std::atomic<int>& word, int expected, uint32_t milliseconds) override {
        return Platform::systemFutex().waitFor(word, expected, std::min<uint32_t>(milliseconds, 5));
    }
    void wakeAll(std::atomic<int>& word) override {
        delay();
        (void)word.load();
        Platform::systemFutex().wakeAll(word);
    }
    void wakeOne(std::atomic<int>& word) override {
        delay();
        (void)word.load();
        Platform::systemFutex().wakeOne(word);
    }
    void arm() { armed_ = true; }
    void release() {
        std::lock_guard<std::mutex> guard(mutex_);
        released_ = true;
        changed_.notify_all();
    }

private:
    void delay() {
        if (!armed_.load()) return;
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait_for(lock, std::chrono::milliseconds(kPatienceMs), [this] { return released_; });
    }

    std::atomic<bool> armed_{false};
    std::mutex mutex_;
    std::condition_variable changed_;
    bool released_ = false;
};

// A handoff whose peer spoke before the outcome came.
class EarlyHandoff : public GroupCommit::Handoff {
public:
    void succeeded() noexcept override {}
    void failed() noexcept override {}
    void await() noexcept override {}
};

// A caller that handed off and returned may free its handoff at once: the
// leader's wake, however late, touches nothing of it (the address
// sanitizer tells a wake on freed memory).
TEST_F(GroupCommitTest, ALateWakeTouchesNothingOfACallerThatReturned) {
    LateWakeFutex futex;
    GroupCommits commits(futex);
    int error = 0;
    const std::shared_ptr<GroupCommit> kept = commits.forDirectory(dir_.path(), error);
    ASSERT_TRUE(kept) << error;
    FaultyFileSystem fs;
    Gate gate;
    std::atomic<int> syncs{0};
    gateSyncs(fs, gate, syncs, [](int) { return false; });
    std::thread leader([&] { kept->syncAfterNow(Durability::File).errorNumber(); });
    EXPECT_TRUE(eventually([&] { return syncs.load() == 1; }, kPatienceMs));
    std::thread opener([&] { kept->syncAfterNow(Durability::File).errorNumber(); });
    EXPECT_TRUE(eventually([&] { return kept->waitingForNext() == 1; }, kPatienceMs));
    std::atomic<bool> returned{false};
    int result = -1;
    std::thread caller([&] {
        auto handoff = std::make_unique<EarlyHandoff>();
        result = kept->syncAfterNow(Durability::File, false, handoff.get()).errorNumber();
        EXPECT_TRUE(handoff->handedOff());
        handoff.reset();
        returned = true;
        futex.release();
    });
    EXPECT_TRUE(eventually([&] { return kept->waitingForNext() == 2; }, kPatienceMs));
    futex.arm();
    gate.open();
    caller.join();
    opener.join();
    leader.join();
    fs.watch(nullptr);
    EXPECT_TRUE(returned.load());
    EXPECT_EQ(result, 0);
}

// The system's futex with waits that end now and then by themselves,
// counting the waits begun.
class CountingFutex : public Platform::Futex {
public:
    void wait(std::atomic<int>& word, int expected) override { waitFor(word, expected, 5); }
    bool waitFor(std::atomic<int>& word, int expected, uint32_t milliseconds) override {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            ++waits_;
            changed_.notify_all();
        }
        return Platform::systemFutex().waitFor(word, expected, std::min<uint32_t>(milliseconds, 5));
    }
    void wakeAll(std::atomic<int>& word) override { Platform::systemFutex().wakeAll(word); }
    void wakeOne(std::atomic<int>& word) override { Platform::systemFutex().wakeOne(word); }
    // Waits until a wait begins after the call, or until the condition holds.
    void awaitWaitOr(const std::function<bool()>& condition) {
        std::unique_lock<std::mutex> lock(mutex_);
        const int64_t seen = waits_;
        changed_.wait_for(lock, std::chrono::milliseconds(kPatienceMs),
                          [&] { return waits_ > seen || condition(); });
    }
    void poke() {
        std::lock_guard<std::mutex> guard(mutex_);
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int64_t waits_ = 0;
};

// Captures lines, each delivery held until the caller of the handoff has
// either returned or waits again: a caller that went on meanwhile would log
// its next line before this one.
class HoldingMessenger : public UlmaroTest::CapturingMessenger {
public:
    HoldingMessenger(CountingFutex& futex, std::atomic<bool>& returned) : futex_(futex), returned_(returned) {}
    bool deliverAll(const std::vector<std::string>& recordTexts) override {
        futex_.awaitWaitOr([this] { return returned_.load(); });
        returnedFirst_ = returned_.load();
        return CapturingMessenger::deliverAll(recordTexts);
    }
    bool returnedFirst() const { return returnedFirst_.load(); }

private:
    CountingFutex& futex_;
    std::atomic<bool>& returned_;
    std::atomic<bool> returnedFirst_{false};
};

// Logs its file's line, stamped with the time given, when acknowledged.
class LoggingHandoff : public GroupCommit::Handoff {
public:
    LoggingHandoff(SmartPointer<LoggerUnit> unit, DateTime stamp) : unit_(std::move(unit)), stamp_(stamp) {}
    void succeeded() noexcept override {}
    void failed() noexcept override {}
    void await() noexcept override {}
    void logAcknowledged(LogBatch& lines) noexcept override {
        ParamStream params;
        params.appendString("handed off");
        lines.add(unit_, LogCommons::NOTICE, 15, params, 0, stamp_);
    }

private:
    const SmartPointer<LoggerUnit> unit_;
    const DateTime stamp_;
};

// A caller that handed off returns only once the leader has written its
// line, so that the next line of its connection comes after it; the line
// keeps the time it was stamped with, not the time of the write.
TEST_F(GroupCommitTest, ACallerThatHandedOffGoesOnOnceItsLineIsWritten) {
    UlmaroTest::ScopedLogSettings settings(0, 0);
    CountingFutex futex;
    std::atomic<bool> returned{false};
    auto* messenger = new HoldingMessenger(futex, returned);
    const SmartPointer<LoggerCentre> centre(new LoggerCentre(27, SmartPointer<LogMessenger>(messenger)));
    const SmartPointer<LoggerUnit> unit(new LoggerUnit(centre, LogCommons::MODULE_PROTOCOL));
    GroupCommits commits(futex);
    int error = 0;
    const std::shared_ptr<GroupCommit> kept = commits.forDirectory(dir_.path(), error);
    ASSERT_TRUE(kept) << error;
    FaultyFileSystem fs;
    Gate gate;
    std::atomic<int> syncs{0};
    gateSyncs(fs, gate, syncs, [](int) { return false; });
    std::thread leader([&] { kept->syncAfterNow(Durability::File).errorNumber(); });
    EXPECT_TRUE(eventually([&] { return syncs.load() == 1; }, kPatienceMs));
    std::thread opener([&] { kept->syncAfterNow(Durability::File).errorNumber(); });
    EXPECT_TRUE(eventually([&] { return kept->waitingForNext() == 1; }, kPatienceMs));
    // Before the fixture's clock: a line stamped at its write would read that clock.
    const DateTime stamp(clock_.realtimeMilliseconds() / 1000 - 3600);
    LoggingHandoff handoff(unit, stamp);
    std::thread caller([&] {
        EXPECT_EQ(kept->syncAfterNow(Durability::File, false, &handoff).errorNumber(), 0);
        returned = true;
        futex.poke();
    });
    EXPECT_TRUE(eventually([&] { return kept->waitingForNext() == 2; }, kPatienceMs));
    gate.open();
    caller.join();
    opener.join();
    leader.join();
    fs.watch(nullptr);
    EXPECT_TRUE(handoff.handedOff());
    EXPECT_FALSE(messenger->returnedFirst());
    const std::vector<LogRecord> records = messenger->records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].time.getSeconds(), stamp.getSeconds());
}

// A file announced before a sync begins is waited for, so that the one sync
// serves it too; one withdrawn is not. Files announced later do not hold
// the sync up.
TEST_F(GroupCommitTest, ASyncWaitsForTheFilesAnnouncedBeforeItAndNoOthers) {
    for (const bool arrives : {true, false}) {
        FaultyFileSystem fs;
        commits_.releaseUnused();
        const std::shared_ptr<GroupCommit> kept = commit();
        kept->announce();
        int first = -1;
        std::thread leader([&] { first = kept->syncAfterNow(Durability::File).errorNumber(); });
        // Once the leader waits, it has counted what it waits for.
        EXPECT_TRUE(eventually([&] { return kept->leaderAwaitsArrivals(); }, kPatienceMs));
        // Announced later: not waited for.
        kept->announce();
        EXPECT_EQ(kept->syncCount(), 0u) << arrives;
        int second = -1;
        if (arrives) {
            second = kept->syncAfterNow(Durability::File, true).errorNumber();
        } else {
            kept->withdraw();
        }
        leader.join();
        EXPECT_EQ(first, 0);
        EXPECT_EQ(second, arrives ? 0 : -1);
        EXPECT_EQ(kept->syncCount(), 1u) << arrives;
        EXPECT_EQ(fs.count(FileCall::Sync, dir_.path()), 1) << arrives;
        // The one announced late held nothing up.
        kept->withdraw();
        EXPECT_EQ(kept->syncAfterNow(Durability::File).errorNumber(), 0);
        EXPECT_EQ(kept->syncCount(), 2u) << arrives;
    }
}

// A round waits for the members of the group that are not in it, for no
// longer than the last sync took: until they arrive, leave, or the time is
// up. Before a first sync, and for those who are no members, nobody waits;
// a caller who is no member is no member's arrival.
TEST_F(GroupCommitTest, ARoundWaitsForItsMembersAsLongAsTheLastSyncTook) {
    enum class Then { Arrives, Leaves, TimeRunsOut, AnotherCallerArrives };
    for (const Then then : {Then::Arrives, Then::Leaves, Then::TimeRunsOut, Then::AnotherCallerArrives}) {
        const int label = static_cast<int>(then);
        FaultyFileSystem fs;
        commits_.releaseUnused();
        const std::shared_ptr<GroupCommit> kept = commit();
        auto first = std::make_unique<GroupCommit::Member>(kept);
        auto second = std::make_unique<GroupCommit::Member>(kept);
        EXPECT_EQ(kept->syncAfterNow(Durability::Batch).errorNumber(), 0);
        fs.before(FileCall::SyncFileSystem, "", [this] { clock_.advance(40); });
        EXPECT_EQ(kept->syncAfterNow(Durability::Batch).errorNumber(), 0);
        // The last sync took 40 ms.
        int leaderResult = -1;
        std::thread leader([&] { leaderResult = kept->syncAfterNow(Durability::Batch, false, nullptr, first.get()).errorNumber(); });
        EXPECT_TRUE(eventually([&] { return kept->leaderAwaitsMembers(); }, kPatienceMs)) << label;
        EXPECT_EQ(kept->syncCount(), 2u);
        int joinedResult = -1;
        std::thread other;
        switch (then) {
            case Then::Arrives:
                joinedResult = kept->syncAfterNow(Durability::Batch, false, nullptr, second.get()).errorNumber();
                break;
            case Then::Leaves: second.reset(); break;
            case Then::TimeRunsOut: clock_.advance(40); break;
            case Then::AnotherCallerArrives:
                other = std::thread([&] { joinedResult = kept->syncAfterNow(Durability::Batch).errorNumber(); });
                EXPECT_TRUE(eventually([&] { return kept->waitingForNext() == 2; }, kPatienceMs)) << label;
                // Still waiting for the second member.
                EXPECT_TRUE(kept->leaderAwaitsMembers()) << label;
                clock_.advance(40);
                other.join();
                break;
        }
        leader.join();
        EXPECT_EQ(leaderResult, 0);
        EXPECT_EQ(kept->syncCount(), 3u) << label;
        EXPECT_EQ(joinedResult, then == Then::Arrives || then == Then::AnotherCallerArrives ? 0 : -1) << label;
        EXPECT_FALSE(kept->leaderAwaitsMembers());
    }
}

// A member that a round waited for in vain is away: no round waits for it
// again until it arrives, unless its file came slower than any round waits.
TEST_F(GroupCommitTest, AMemberWaitedForInVainIsAwayUntilItArrivesAgain) {
    constexpr int64_t kSyncMs = 40;
    enum class Idle { Fresh, Missed, ArrivedAgain, ArrivedSlowly };
    for (const Idle idle : {Idle::Fresh, Idle::Missed, Idle::ArrivedAgain, Idle::ArrivedSlowly}) {
        const int label = static_cast<int>(idle);
        FaultyFileSystem fs;
        commits_.releaseUnused();
        const std::shared_ptr<GroupCommit> kept = commit();
        // Every sync takes 40 ms.
        fs.before(FileCall::SyncFileSystem, "", [this] { clock_.advance(kSyncMs); }, 1000);
        EXPECT_EQ(kept->syncAfterNow(Durability::Batch).errorNumber(), 0);
        GroupCommit::Member writer(kept);
        GroupCommit::Member silent(kept);
        // Runs a round that the member given leads: whether it waited for
        // the other (released by the clock then).
        auto roundWaits = [&](GroupCommit::Member& member) {
            const uint64_t before = kept->syncCount();
            member.fileBegins();
            std::thread caller([&] { kept->syncAfterNow(Durability::Batch, false, nullptr, &member).errorNumber(); });
            EXPECT_TRUE(eventually([&] { return kept->leaderAwaitsMembers() || kept->syncCount() > before; },
                                   kPatienceMs));
            const bool waited = kept->leaderAwaitsMembers();
            if (waited) clock_.advance(kSyncMs);
            caller.join();
            return waited;
        };
        if (idle != Idle::Fresh) {
            EXPECT_TRUE(roundWaits(writer)) << label;
            EXPECT_FALSE(silent.coming()) << label;
        }
        if (idle == Idle::ArrivedAgain || idle == Idle::ArrivedSlowly) {
            silent.fileBegins();
            if (idle == Idle::ArrivedSlowly) clock_.advance(GroupCommit::kMostMemberWaitMilliseconds + 1);
            // The writer is on its way meanwhile.
            std::thread arrival([&] { kept->syncAfterNow(Durability::Batch, false, nullptr, &silent).errorNumber(); });
            EXPECT_TRUE(eventually([&] { return kept->waitingForNext() == 1; }, kPatienceMs));
            roundWaits(writer);
            arrival.join();
        }
        const bool expected = idle == Idle::Fresh || idle == Idle::ArrivedAgain;
        EXPECT_EQ(silent.coming(), expected) << label;
        EXPECT_EQ(roundWaits(writer), expected) << label;
        // The writer alone is coming now: the silent one missed the last round.
        EXPECT_EQ(kept->comingMembers(), 1u) << label;
        EXPECT_EQ(kept->memberCount(), 2u) << label;
    }
}

// A directory moved away keeps its descriptor: within a second the commit
// notices and opens the one now at the path.
TEST_F(GroupCommitTest, ADirectoryReplacedAtItsPathIsOpenedAnew) {
    const std::string path = dir_.file("incoming");
    std::filesystem::create_directories(path);
    int error = 0;
    const std::shared_ptr<GroupCommit> before = commits_.forDirectory(path + "/", error);
    ASSERT_TRUE(before);
    std::filesystem::rename(path, dir_.file("moved"));
    std::filesystem::create_directories(path);
    EXPECT_EQ(commits_.forDirectory(path, error), before);
    clock_.advance(1000);
    const std::shared_ptr<GroupCommit> after = commits_.forDirectory(path, error);
    ASSERT_TRUE(after);
    EXPECT_NE(after, before);
    // Still the same directory: kept.
    clock_.advance(1000);
    EXPECT_EQ(commits_.forDirectory(path, error), after);
    // One that is gone is an error, not a descriptor of something else.
    std::filesystem::remove_all(path);
    clock_.advance(1000);
    EXPECT_FALSE(commits_.forDirectory(path, error));
    EXPECT_EQ(error, ENOENT);
}

}  // namespace
