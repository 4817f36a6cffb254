#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/Status.h"
#include "platform/Futex.h"
#include "platform/Mutex.h"
#include "platform/PlatformServices.h"

namespace Ulmaro {

class LogBatch;

// How a received file is made durable before it is acknowledged.
enum class Durability {
    // Each file's data is synced through its own descriptor; the renames of
    // many threads become durable through one shared sync of the directory.
    File,
    // Nothing is synced per file: one sync of the whole file system (syncfs)
    // makes the data and the names of every file written before it durable.
    Batch,
};

// Group commit for one directory: a thread that has renamed a file into the
// directory calls syncAfterNow and returns once a sync that began after the
// call has ended, with that sync's result. While one sync runs, the threads
// that arrive wait together for the next one, which one of them (the
// leader) runs for all; a thread that finds no sync running starts one at
// once, so a lone writer never waits for company.
//
// The directory stays open for the object's life: files are created and
// renamed relative to descriptor(), so that they land in the very directory
// that is synced, even when its path is taken away meanwhile. Its owner
// (GroupCommits) hands it out.
//
// Safe from any thread.
class GroupCommit {
public:
    // Takes an open directory descriptor of the services' file system
    // (closed at destruction), and syncs and times through them; waits and
    // wakes through the futex given, which must outlive it.
    GroupCommit(std::string directory, int fd, Platform::Futex& futex = Platform::systemFutex(),
                Platform::PlatformServices services = Platform::PlatformServices());
    ~GroupCommit();
    GroupCommit(const GroupCommit&) = delete;
    GroupCommit& operator=(const GroupCommit&) = delete;

    const std::string& directory() const { return directory_; }
    int descriptor() const { return fd_; }
    // The services the directory is opened and synced through.
    const Platform::PlatformServices& services() const { return services_; }

    // A writer that stores one file after another here (a connection
    // sending a batch), from the first file it stored until it ends: a
    // round's leader waits for the members that are coming, most likely on
    // their way with their next file, so that one sync serves them all; no
    // longer than the last sync took (at most kMostMemberWaitMilliseconds),
    // and not at all before a first sync. A member is coming from its
    // arrival (a call with it) until a round it was waited for closed
    // without it: then it is away, and nobody waits for it until it next
    // arrives. One whose file came slower than any leader waits (a long
    // transfer, a slow link) stays away when it arrives.
    class Member {
    public:
        explicit Member(std::shared_ptr<GroupCommit> commit);
        ~Member();
        Member(const Member&) = delete;
        Member& operator=(const Member&) = delete;
        const GroupCommit& commit() const { return *commit_; }
        // Its next file begins to come: how long it takes tells whether
        // the member keeps a pace worth waiting for.
        void fileBegins();
        // Whether leaders wait for it.
        bool coming() const;

    private:
        friend class GroupCommit;
        const std::shared_ptr<GroupCommit> commit_;
        // Guarded by the commit's mutex: whether it is away, and the number
        // of the round it last arrived in (0: none yet).
        bool away_ = false;
        uint64_t lastRound_ = 0;
        // The member's own thread alone: when its file began, or else its
        // last call returned (monotonic milliseconds).
        int64_t begunAt_ = 0;
    };
    static constexpr int64_t kMostMemberWaitMilliseconds = 100;

    // What a caller gives to be answered by its round's leader instead of
    // waiting on the commit: the leader tells it the outcome as soon as the
    // sync has ended (a connection's reply sent at once), and the caller
    // meanwhile waits by other means (for its peer's next message). Only a
    // caller that finds another waiting to lead its round hands off; the
    // first of a round waits to lead it. A caller that handed off returns
    // from syncAfterNow once the leader has told it and its own wait ended.
    class Handoff {
    public:
        Handoff() = default;
        virtual ~Handoff() = default;
        Handoff(const Handoff&) = delete;
        Handoff& operator=(const Handoff&) = delete;

        // On the leader's thread, without waiting and before the caller
        // returns: the caller's file is durable, or it is not.
        virtual void succeeded() noexcept = 0;
        // Ends await() (when succeeded() could not end it either).
        virtual void failed() noexcept = 0;
        // After succeeded(), on the leader's thread: the log lines the
        // caller would write once its file is acknowledged, which the leader
        // writes with those of the round's other callers in one go once it
        // has answered them all and handed on to the next round (and the
        // caller then not); the caller returns once they are written, so
        // that its next lines come after them. None by default.
        virtual void logAcknowledged(LogBatch& /*lines*/) noexcept {}
        // On the caller's thread: waits until the outcome is told, or
        // something else ends the wait (the caller then waits on the
        // commit for the leader's word).
        virtual void await() noexcept = 0;

        // Set by the caller before it calls: a failed sync of the whole file
        // system since mark (fileSystemFailureMark) fails its file too.
        void checkFileSystemSince(uint64_t mark) {
            checksFileSystem_ = true;
            failureMark_ = mark;
        }
        // Whether the last syncAfterNow with it handed off: its result then
        // holds the file system's failures since the mark as well.
        bool handedOff() const { return handedOff_; }

    private:
        friend class GroupCommit;
        enum State : int { kPending, kAnswered };

        bool checksFileSystem_ = false;
        uint64_t failureMark_ = 0;
        bool handedOff_ = false;
        // Written by the leader before state becomes kAnswered, which is
        // the last the leader touches of it: the caller waits on its round.
        int result_ = 0;
        std::atomic<int> state_{kPending};
    };

    // Tells that the caller is about to sync a file's data and will then
    // rename it here and call syncAfterNow (announced) or withdraw: a sync
    // about to begin waits for the files announced before it, which are
    // moments away, so that one directory sync serves them too.
    void announce();
    void withdraw();

    // Blocks until a sync that began after the call has ended: of the
    // directory, or of its whole file system when any thread of that round
    // asked for Batch. Ok, or an IO error naming the directory with the
    // sync's error number as the system gave it (the caller applies the
    // sync rule of DurablePlacement to errorNumber()), shared by every
    // thread of the round; a failed sync is never run again for them. The sync begins as
    // soon as the one before has ended and the files announced meanwhile
    // have arrived: nobody waits for company that is not on its way.
    // With a handoff, a caller that finds another waiting to lead its round
    // hands off (see Handoff).
    // A member of this commit calling tells so: it is coming again.
    Status syncAfterNow(Durability durability, bool announced = false, Handoff* handoff = nullptr,
                        Member* member = nullptr);
    // A failed sync of the whole file system reports a write-back error
    // once, to whichever round runs then: the page it lost may have been a
    // file's of a later round, whose own sync then succeeds without it. A
    // caller takes the mark before it writes and, after its sync, asks
    // whether such a sync failed since: ok, or that sync's error.
    uint64_t fileSystemFailureMark() const { return fileSystemFailures_.load(); }
    Status fileSystemFailureSince(uint64_t mark) const;
    // Syncs run so far (each one served a round of one or more threads).
    uint64_t syncCount() const;
    // Threads waiting for the next sync to begin, and threads in
    // syncAfterNow in all.
    size_t waitingForNext() const;
    size_t waiting() const;
    // A leader has counted the files announced before it and waits for them.
    bool leaderAwaitsArrivals() const { return leaderWaits_.load(); }
    // A leader waits for members not in its round yet.
    bool leaderAwaitsMembers() const;
    // Members, and those of them that leaders wait for.
    size_t memberCount() const;
    size_t comingMembers() const;

private:
    // A round's members wait on its state alone, without the mutex, so that
    // the end of a sync wakes each of them once.
    enum State : int { kGathering, kLeaderWanted, kSyncing, kDone };
    struct Round {
        explicit Round(uint64_t number) : number(number) {}
        const uint64_t number;
        std::atomic<int> state{kGathering};
        // The sync's error number: set before state becomes kDone, which
        // publishes it to the waiters (a plain int for that reason).
        int error = 0;
        // Guarded by mutex_ while the round gathers: its callers, and the
        // members among them that leaders wait for.
        size_t members = 0;
        size_t comingMembers = 0;
        bool wholeFileSystem = false;
        // The callers that handed off: fixed once the round is closed.
        std::vector<Handoff*> handoffs;
        // Callers waiting on state: the end of the sync wakes them.
        std::atomic<int> sleepers{0};
        // Counts the callers the leader has answered; those that handed off
        // wait on it, since the round outlives their wait (each holds it)
        // where their own memory does not.
        std::atomic<int> answered{0};
        std::atomic<int> answerSleepers{0};
        // The leader has written the lines of the files it acknowledged:
        // only then may their callers go on to log their next ones.
        std::atomic<bool> linesOut{false};
    };

    // Waits for the announced files, closes the round, runs its sync, ends
    // the round and hands on to the round that gathered meanwhile.
    void lead(const std::shared_ptr<Round>& round);
    // One announced file arrived, or will not.
    void noteArrival() REQUIRES(mutex_);
    // Waits, for at most the last sync's time, until every member is in the round.
    void awaitMembers(const std::shared_ptr<Round>& round);
    // Whether a leader waits for members and the round it leads has them all.
    bool membersComplete() const REQUIRES(mutex_);
    void wakeLeader();
    // A handing-off caller's error number: the sync's, or that of a failed
    // sync of the file system since its mark.
    int resultFor(int error, const Handoff& handoff) const;
    // The sync's error number as the caller gets it.
    Status syncStatus(int error) const;
    // 0 or the error of a failed sync of the file system since the mark.
    int fileSystemErrorSince(uint64_t mark) const;
    // Tells the round's handing-off callers its outcome, and adds the log
    // lines of those acknowledged.
    void answerHandoffs(Round& round, int error, LogBatch& lines);
    // A caller of the round waits for its sync to end, leading it when asked.
    int awaitRound(const std::shared_ptr<Round>& round);
    // A caller that handed off waits for the leader's word.
    int awaitAnswer(Round& round, Handoff& handoff);
    // A member joins a round, and whether leaders wait for it from now on.
    void arrive(Member& member, Round& round) REQUIRES(mutex_);

    const std::string directory_;
    const int fd_;
    Platform::Futex& futex_;
    const Platform::PlatformServices services_;
    mutable Platform::Mutex mutex_;
    // Guarded by mutex_: whether a round's sync runs or is about to, the
    // round that gathers for the next sync (still open while its leader
    // waits for announced files), the files announced and not arrived.
    bool syncing_ GUARDED_BY(mutex_) = false;
    std::shared_ptr<Round> next_ GUARDED_BY(mutex_);
    size_t announced_ GUARDED_BY(mutex_) = 0;
    // The members, those of them coming, and whether a leader waits for
    // them to arrive; rounds are numbered from 1.
    std::vector<Member*> members_ GUARDED_BY(mutex_);
    size_t coming_ GUARDED_BY(mutex_) = 0;
    uint64_t rounds_ GUARDED_BY(mutex_) = 0;
    bool awaitingMembers_ GUARDED_BY(mutex_) = false;
    // Changes when an awaited leader is to look again; it sleeps on it.
    std::atomic<int> memberEvents_{0};
    std::atomic<int64_t> lastSyncMilliseconds_{0};
    // The callers inside syncAfterNow: counted without the mutex, which the
    // members of a round woken together would otherwise queue for.
    std::atomic<size_t> inside_{0};
    // Written under mutex_; a waiting leader sleeps on it.
    std::atomic<int> arrivals_{0};
    std::atomic<bool> leaderWaits_{false};
    std::atomic<uint64_t> syncs_{0};
    // Failed syncs of the whole file system, and the error of the last one
    // (stored first).
    std::atomic<uint64_t> fileSystemFailures_{0};
    std::atomic<int> fileSystemError_{0};
};

}  // namespace Ulmaro
