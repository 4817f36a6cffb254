#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include "platform/Mutex.h"

namespace Ulmaro::Platform {

// One process watched by the program: a child it started, or a process it
// attached to by id. Closes its process descriptor when the last holder
// lets go.
struct ChildRecord {
    ChildRecord(int32_t pid, int pidfd, bool ownChild) : processId(pid), processFd(pidfd), isOwnChild(ownChild) {}
    ~ChildRecord();
    ChildRecord(const ChildRecord&) = delete;
    ChildRecord& operator=(const ChildRecord&) = delete;

    const int32_t processId;
    // pidfd_open descriptor; -1 when the kernel gave none.
    const int processFd;
    const bool isOwnChild;

    // Guarded by the registry's mutex.
    bool reaped = false;
    bool exitCodeKnown = false;
    int32_t exitCode = 0;
};

// Every child the program started, from the start until it is reaped. The
// only place that waits for children (never for any child, so children
// started elsewhere in the process are left alone). A reaper thread collects
// children whose holders are gone, so none stays a zombie; an exit code is
// read once and kept in the record.
class ChildRegistry {
public:
    // The process-wide registry; lives until the process leaves. Not a
    // core's: a child may outlive the core that started it, and only one
    // owner may wait for the process's children.
    static ChildRegistry& instance();

    // Takes a freshly started child in.
    std::shared_ptr<ChildRecord> add(int32_t processId);
    // The record of a child not yet reaped; empty when there is none.
    std::shared_ptr<ChildRecord> find(int32_t processId);
    // What is known of an own child.
    struct Outcome {
        bool reaped = false;
        bool exitCodeKnown = false;
        int32_t exitCode = 0;
    };

    // Reaps an own child that has ended and tells its outcome. 0, or the
    // error number of the wait.
    int refresh(ChildRecord& record, Outcome& outcome);
    // Sends a signal to an own child's process group while it is not reaped
    // (so its id cannot have been reused). 0 or the error number.
    int signalGroup(ChildRecord& record, int signal);

private:
    ChildRegistry();
    ~ChildRegistry() = delete;
    int refreshLocked(ChildRecord& record) REQUIRES(mutex_);
    void reapEndedLocked() REQUIRES(mutex_);
    void reapForever();

    // Guards children_ and the outcome in every ChildRecord.
    Mutex mutex_;
    std::map<int32_t, std::shared_ptr<ChildRecord>> children_ GUARDED_BY(mutex_);
    // Wakes the reaper when a child was added.
    int wakeFd_ = -1;
    // Set by the constructor only.
    bool reaperRunning_ = false;
};

}  // namespace Ulmaro::Platform
