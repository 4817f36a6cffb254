#pragma once

#include <functional>
#include <string>
#include <sys/types.h>

namespace UlmaroTest {

// A forked child process that takes a lock and keeps it until told to relax
// it or until it is killed. Fork while no other thread runs.
class ChildLockHolder {
public:
    // A named Monopoly.
    explicit ChildLockHolder(const std::string& name);
    // Whatever take takes in the child (true when it got it), such as the
    // lock file of a file opened for writing; relax then gives nothing back.
    explicit ChildLockHolder(const std::function<bool()>& take);
    ~ChildLockHolder();
    ChildLockHolder(const ChildLockHolder&) = delete;
    ChildLockHolder& operator=(const ChildLockHolder&) = delete;

    // Whether the child took the lock.
    bool tookLock() const { return took_; }
    // The child relaxes its lock; its result.
    bool relax();
    // The child dies (SIGKILL) without relaxing; returns once it is reaped.
    void kill();

private:
    void start(const std::function<bool()>& take, const std::function<bool()>& relax);
    char ask(char command);

    pid_t pid_ = -1;
    int toChild_ = -1;
    int fromChild_ = -1;
    bool took_ = false;
};

}  // namespace UlmaroTest
