#include "store/GroupCommit.h"

#include <algorithm>

#include "logger/LogBatch.h"
#include "platform/Clock.h"
#include "platform/DurablePlacement.h"
#include "platform/FileSystem.h"
#include "platform/Futex.h"
#include "platform/Mutex.h"
#include "platform/MutexLock.h"

namespace Ulmaro {

GroupCommit::GroupCommit(std::string directory, int fd, Platform::Futex& futex, Platform::PlatformServices services)
    : directory_(std::move(directory)), fd_(fd), futex_(futex), services_(services) {}

GroupCommit::~GroupCommit() { Platform::UniqueDescriptor(fd_, services_.fileSystem()).reset(); }

GroupCommit::Member::Member(std::shared_ptr<GroupCommit> commit) : commit_(std::move(commit)) {
    begunAt_ = commit_->services_.clock().monotonicMilliseconds();
    Platform::MutexLock guard(commit_->mutex_);
    // It has just stored a file: coming until a round closes without it.
    commit_->members_.push_back(this);
    ++commit_->coming_;
}

GroupCommit::Member::~Member() {
    bool complete = false;
    {
        Platform::MutexLock guard(commit_->mutex_);
        std::vector<Member*>& members = commit_->members_;
        members.erase(std::find(members.begin(), members.end(), this));
        if (!away_) {
            --commit_->coming_;
            // Counted by a round still open: it counts no more.
            const std::shared_ptr<Round>& next = commit_->next_;
            if (next && lastRound_ == next->number) --next->comingMembers;
        }
        complete = commit_->membersComplete();
    }
    if (complete) commit_->wakeLeader();
}

void GroupCommit::Member::fileBegins() { begunAt_ = commit_->services_.clock().monotonicMilliseconds(); }

bool GroupCommit::Member::coming() const {
    Platform::MutexLock guard(commit_->mutex_);
    return !away_;
}

void GroupCommit::arrive(Member& member, Round& round) {
    // A file that took longer than any leader waits: its next will most
    // likely too, and a leader that waited for it would wait in vain.
    const int64_t pace = services_.clock().monotonicMilliseconds() - member.begunAt_;
    const bool coming = pace <= kMostMemberWaitMilliseconds;
    if (member.away_ && coming) {
        member.away_ = false;
        ++coming_;
    } else if (!member.away_ && !coming) {
        member.away_ = true;
        --coming_;
    }
    member.lastRound_ = round.number;
    if (!member.away_) ++round.comingMembers;
}

bool GroupCommit::membersComplete() const {
    return awaitingMembers_ && next_ && next_->comingMembers >= coming_;
}

bool GroupCommit::leaderAwaitsMembers() const {
    Platform::MutexLock guard(mutex_);
    return awaitingMembers_;
}

size_t GroupCommit::memberCount() const {
    Platform::MutexLock guard(mutex_);
    return members_.size();
}

size_t GroupCommit::comingMembers() const {
    Platform::MutexLock guard(mutex_);
    return coming_;
}

void GroupCommit::wakeLeader() {
    memberEvents_.fetch_add(1);
    futex_.wakeAll(memberEvents_);
}

void GroupCommit::awaitMembers(const std::shared_ptr<Round>& round) {
    const int64_t bound = std::min(lastSyncMilliseconds_.load(), kMostMemberWaitMilliseconds);
    if (bound <= 0) return;
    Platform::Clock& clock = services_.clock();
    const int64_t deadline = clock.monotonicMilliseconds() + bound;
    for (;;) {
        const int seen = memberEvents_.load();
        {
            Platform::MutexLock guard(mutex_);
            awaitingMembers_ = round->comingMembers < coming_;
            if (!awaitingMembers_) return;
        }
        // The bound is the clock's: a wait that ran out looks at it again.
        const int64_t left = deadline - clock.monotonicMilliseconds();
        if (left <= 0) break;
        futex_.waitFor(memberEvents_, seen, static_cast<uint32_t>(left));
    }
    // Those it waited for in vain are not coming: no leader waits for them
    // again until they arrive.
    Platform::MutexLock guard(mutex_);
    awaitingMembers_ = false;
    for (Member* member : members_) {
        if (member->away_ || member->lastRound_ == round->number) continue;
        member->away_ = true;
        --coming_;
    }
}

void GroupCommit::announce() {
    Platform::MutexLock guard(mutex_);
    ++announced_;
}

void GroupCommit::withdraw() {
    {
        Platform::MutexLock guard(mutex_);
        noteArrival();
    }
    if (leaderWaits_.load()) futex_.wakeAll(arrivals_);
}

void GroupCommit::noteArrival() {
    if (announced_ > 0) --announced_;
    arrivals_.fetch_add(1);
}

Status GroupCommit::syncAfterNow(Durability durability, bool announced, Handoff* handoff, Member* member) {
    std::shared_ptr<Round> round;
    bool leader = false;
    bool complete = false;
    bool handsOff = false;
    {
        Platform::MutexLock guard(mutex_);
        inside_.fetch_add(1);
        if (announced) noteArrival();
        // A sync running now may have begun before the caller's rename: the
        // caller's round is the next one.
        if (!next_) next_ = std::make_shared<Round>(++rounds_);
        round = next_;
        ++round->members;
        if (member != nullptr) arrive(*member, *round);
        if (durability == Durability::Batch) round->wholeFileSystem = true;
        // Nothing runs: the caller leads its round.
        leader = !syncing_;
        if (leader) {
            syncing_ = true;
            round->state.store(kSyncing);
        }
        // The round's first caller waits to lead it; the others may hand off.
        handsOff = handoff != nullptr && !leader && round->members > 1;
        if (handsOff) round->handoffs.push_back(handoff);
        complete = membersComplete();
    }
    if (handoff != nullptr) handoff->handedOff_ = handsOff;
    if (announced && leaderWaits_.load()) futex_.wakeAll(arrivals_);
    if (complete) wakeLeader();
    if (leader) lead(round);
    const int result = handsOff ? awaitAnswer(*round, *handoff) : awaitRound(round);
    if (member != nullptr) member->begunAt_ = services_.clock().monotonicMilliseconds();
    inside_.fetch_sub(1);
    return syncStatus(result);
}

Status GroupCommit::syncStatus(int error) const {
    if (error == 0) return Status();
    return Status::ioError("syncing " + directory_, error);
}

int GroupCommit::awaitRound(const std::shared_ptr<Round>& round) {
    for (;;) {
        int state = round->state.load();
        if (state == kDone) return round->error;
        // The sync before has ended: one member of the round runs its sync.
        if (state == kLeaderWanted && round->state.compare_exchange_strong(state, kSyncing)) {
            lead(round);
            continue;
        }
        round->sleepers.fetch_add(1);
        futex_.wait(round->state, state);
        round->sleepers.fetch_sub(1);
    }
}

int GroupCommit::awaitAnswer(Round& round, Handoff& handoff) {
    handoff.await();
    // A peer that spoke early, say: the leader's word is still to come. The
    // wait is on the round's word, never on the handoff, which the caller
    // may free the moment it sees the answer.
    const auto told = [&] { return handoff.state_.load() == Handoff::kAnswered && round.linesOut.load(); };
    for (;;) {
        const int seen = round.answered.load();
        if (told()) break;
        round.answerSleepers.fetch_add(1);
        if (!told()) futex_.wait(round.answered, seen);
        round.answerSleepers.fetch_sub(1);
    }
    return handoff.result_;
}

int GroupCommit::resultFor(int error, const Handoff& handoff) const {
    bool cannotSync = false;
    if (Platform::DurablePlacement::syncOutcome(error, cannotSync) != 0) return error;
    if (handoff.checksFileSystem_) {
        const int since = fileSystemErrorSince(handoff.failureMark_);
        if (since != 0) return since;
    }
    // 0, or a file system that cannot sync, which the caller tells.
    return error;
}

void GroupCommit::answerHandoffs(Round& round, int error, LogBatch& lines) {
    for (Handoff* handoff : round.handoffs) {
        handoff->result_ = resultFor(error, *handoff);
        bool cannotSync = false;
        if (Platform::DurablePlacement::syncOutcome(handoff->result_, cannotSync) == 0) {
            handoff->succeeded();
            handoff->logAcknowledged(lines);
        } else {
            handoff->failed();
        }
        // From here on the caller may return and its handoff go: the round
        // alone is touched after.
        handoff->state_.store(Handoff::kAnswered);
        round.answered.fetch_add(1);
        if (round.answerSleepers.load() > 0) futex_.wakeAll(round.answered);
    }
}

void GroupCommit::lead(const std::shared_ptr<Round>& round) {
    size_t expected = 0;
    int start = 0;
    {
        Platform::MutexLock guard(mutex_);
        expected = announced_;
        start = arrivals_.load();
    }
    // The files announced now are syncing their data: they join before the
    // round closes. Those announced later do not hold it up.
    while (expected > 0) {
        const int now = arrivals_.load();
        if (static_cast<size_t>(now - start) >= expected) break;
        leaderWaits_.store(true);
        futex_.wait(arrivals_, now);
    }
    leaderWaits_.store(false);
    awaitMembers(round);
    bool wholeFileSystem = false;
    {
        Platform::MutexLock guard(mutex_);
        if (next_ == round) next_.reset();
        wholeFileSystem = round->wholeFileSystem;
    }
    ++syncs_;
    Platform::FileSystem& fs = services_.fileSystem();
    // The round is closed: its members are fixed. Each member applies the
    // sync rule to the result itself, so that it sees a sync the file system
    // cannot do.
    Platform::Clock& clock = services_.clock();
    const int64_t started = clock.monotonicMilliseconds();
    const int error = wholeFileSystem ? fs.syncFileSystem(fd_) : fs.sync(fd_);
    lastSyncMilliseconds_.store(clock.monotonicMilliseconds() - started);
    bool cannotSync = false;
    const int outcome = Platform::DurablePlacement::syncOutcome(error, cannotSync);
    if (wholeFileSystem && outcome != 0) {
        fileSystemError_.store(outcome);
        fileSystemFailures_.fetch_add(1);
    }
    round->error = error;
    // The round is closed: no caller joins its handoffs any more.
    LogBatch lines;
    answerHandoffs(*round, error, lines);
    round->state.store(kDone);
    if (round->sleepers.load() > 0) futex_.wakeAll(round->state);
    std::shared_ptr<Round> successor;
    {
        Platform::MutexLock guard(mutex_);
        // The successor stays open until its own leader closes it.
        successor = next_;
        syncing_ = successor != nullptr;
    }
    if (successor) {
        successor->state.store(kLeaderWanted);
        futex_.wakeOne(successor->state);
    }
    // The lines of the files acknowledged in one write, once nobody waits
    // for this thread any more.
    if (!lines.empty()) lines.write();
    round->linesOut.store(true);
    round->answered.fetch_add(1);
    if (round->answerSleepers.load() > 0) futex_.wakeAll(round->answered);
}

int GroupCommit::fileSystemErrorSince(uint64_t mark) const {
    return fileSystemFailures_.load() != mark ? fileSystemError_.load() : 0;
}

Status GroupCommit::fileSystemFailureSince(uint64_t mark) const {
    const int error = fileSystemErrorSince(mark);
    if (error == 0) return Status();
    return Status::ioError("syncing the file system of " + directory_, error);
}

uint64_t GroupCommit::syncCount() const { return syncs_.load(); }

size_t GroupCommit::waitingForNext() const {
    Platform::MutexLock guard(mutex_);
    return next_ ? next_->members : 0;
}

size_t GroupCommit::waiting() const { return inside_.load(); }

}  // namespace Ulmaro
