#pragma once

#include <string>
#include <sys/types.h>

namespace UlmaroTest {

// A forked child process that takes a named Monopoly and keeps it until told
// to relax it or until it is killed. Fork while no other thread runs.
class ChildLockHolder {
public:
    explicit ChildLockHolder(const std::string& name);
    ~ChildLockHolder();
    ChildLockHolder(const ChildLockHolder&) = delete;
    ChildLockHolder& operator=(const ChildLockHolder&) = delete;

    // Whether the child's enforce succeeded.
    bool tookLock() const { return took_; }
    // The child relaxes its lock; its result.
    bool relax();
    // The child dies (SIGKILL) without relaxing; returns once it is reaped.
    void kill();

private:
    char ask(char command);

    pid_t pid_ = -1;
    int toChild_ = -1;
    int fromChild_ = -1;
    bool took_ = false;
};

}  // namespace UlmaroTest
