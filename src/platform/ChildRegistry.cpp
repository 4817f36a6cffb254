/*
 * Keeps a map of started children keyed by pid, with one mutex guarding the map and every record's
 * outcome. A detached reaper thread polls an eventfd plus each child's process descriptor, and
 * after each wake it waits on every child with waitid and WNOHANG. Reaping stores the outcome in
 * the record and removes it from the map; holders of the record can still read it. add wakes the
 * reaper so its next round watches the new descriptor.
 */
#include "platform/ChildRegistry.h"

#include <cerrno>
#include <csignal>
#include <exception>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/MutexLock.h"
#include "platform/ProcessInfo.h"

namespace Ulmaro::Platform {

namespace {

// Without process descriptors the reaper falls back to looking now and then.
constexpr int kFallbackPollMilliseconds = 1000;

}  // namespace

ChildRecord::~ChildRecord() {
    if (processFd >= 0) ::close(processFd);
}

ChildRegistry& ChildRegistry::instance() {
    // Never destroyed: the reaper runs until the process leaves.
    static ChildRegistry* registry = new ChildRegistry();
    return *registry;
}

ChildRegistry::ChildRegistry() {
    // May fail and leave -1; the reaper then polls with the fallback time-out.
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    try {
        std::thread([this] { reapForever(); }).detach();
        // Set only once the thread has started.
        reaperRunning_ = true;
    } catch (const std::exception&) {
        // No thread (std::system_error) or no memory for its state.
        // Without a reaper every new child makes a pass over the others.
    }
}

std::shared_ptr<ChildRecord> ChildRegistry::add(int32_t processId) {
    const int fd = openProcessDescriptor(processId);
    auto record = std::make_shared<ChildRecord>(processId, fd, true);
    {
        MutexLock hold(mutex_);
        // Without a reaper, each add makes a pass over the registered children instead.
        if (!reaperRunning_) reapEndedLocked();
        // Assignment replaces any entry already under this id.
        children_[processId] = record;
    }
    const uint64_t one = 1;
    // Adds 1 to the eventfd counter to wake the reaper's poll; the result is ignored because the
    // counter accumulates.
    if (wakeFd_ >= 0) (void)!::write(wakeFd_, &one, sizeof one);
    return record;
}

std::shared_ptr<ChildRecord> ChildRegistry::find(int32_t processId) {
    MutexLock hold(mutex_);
    auto found = children_.find(processId);
    if (found == children_.end()) return nullptr;
    // Refreshed first, so a child that has just ended is not handed out.
    refreshLocked(*found->second);
    // Reaped just now: its id is free again.
    return found->second->reaped ? nullptr : found->second;
}

int ChildRegistry::refresh(ChildRecord& record, Outcome& outcome) {
    MutexLock hold(mutex_);
    const int error = refreshLocked(record);
    outcome.reaped = record.reaped;
    outcome.exitCodeKnown = record.exitCodeKnown;
    outcome.exitCode = record.exitCode;
    return error;
}

int ChildRegistry::signalGroup(ChildRecord& record, int signal) {
    MutexLock hold(mutex_);
    const int error = refreshLocked(record);
    if (error != 0) return error;
    if (record.reaped) return ESRCH;
    // A negative pid targets the process group, whose id is the child's pid.
    if (::kill(-record.processId, signal) == 0) return 0;
    // The child may have left its group; it still gets the signal.
    if (errno == ESRCH && ::kill(record.processId, signal) == 0) return 0;
    return errno;
}

int ChildRegistry::refreshLocked(ChildRecord& record) {
    // Only own, unreaped children are waited for; attached processes are never waited for.
    if (record.reaped || !record.isOwnChild) return 0;
    siginfo_t info{};
    int result;
    do {
        // P_PID waits only for this child; with WNOHANG, si_pid stays 0 while it still runs.
        result = ::waitid(P_PID, static_cast<id_t>(record.processId), &info, WEXITED | WNOHANG);
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        if (errno != ECHILD) return errno;
        // Someone else reaped it: ended, code unknown.
        record.reaped = true;
    } else {
        if (info.si_pid == 0) return 0;
        record.reaped = true;
        record.exitCodeKnown = true;
        // For a normal exit si_status is the exit code; otherwise it is the signal, so a child
        // killed by SIGKILL (9) gets 137.
        record.exitCode = info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
    }
    auto entry = children_.find(record.processId);
    // Erases only this very record, so a newer record under the same id stays.
    if (entry != children_.end() && entry->second.get() == &record) children_.erase(entry);
    return 0;
}

void ChildRegistry::reapEndedLocked() {
    // Holders are copied first, because refreshLocked erases from children_ and would invalidate a
    // running iteration.
    std::vector<std::shared_ptr<ChildRecord>> all;
    for (auto& entry : children_) all.push_back(entry.second);
    for (auto& record : all) refreshLocked(*record);
}

void ChildRegistry::reapForever() {
    for (;;) {
        std::vector<std::shared_ptr<ChildRecord>> watched;
        std::vector<pollfd> descriptors;
        // poll ignores an entry whose descriptor is negative, so a missing eventfd needs no
        // special case.
        descriptors.push_back({wakeFd_, POLLIN, 0});
        bool blind = wakeFd_ < 0;
        {
            MutexLock hold(mutex_);
            for (auto& entry : children_) {
                // Holding the record keeps its descriptor open while polled.
                watched.push_back(entry.second);
                if (entry.second->processFd >= 0) {
                    descriptors.push_back({entry.second->processFd, POLLIN, 0});
                } else {
                    blind = true;
                }
            }
        }
        // Blind rounds wake every second; otherwise the wait lasts until a descriptor is ready.
        // Any poll error other than EINTR sleeps a second instead, so the loop does not spin.
        if (::poll(descriptors.data(), descriptors.size(), blind ? kFallbackPollMilliseconds : -1) < 0 &&
            errno != EINTR) {
            ::poll(nullptr, 0, kFallbackPollMilliseconds);
        }
        uint64_t count = 0;
        // Drains the nonblocking eventfd so that the next poll blocks again.
        if (wakeFd_ >= 0) (void)!::read(wakeFd_, &count, sizeof count);
        MutexLock hold(mutex_);
        // Every child is refreshed, not only those whose descriptors were ready.
        reapEndedLocked();
    }
}

}  // namespace Ulmaro::Platform
