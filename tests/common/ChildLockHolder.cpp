/*
 * Runs a lock-taking function in a forked child and talks to it over two pipes, one byte at a
 * time. The child first answers '1' or '0' for whether take succeeded. It then reads commands
 * until its pipe closes, answering each 'r' with the result of relax. start blocks on that first
 * answer, so tookLock is settled when the constructor returns. kill sends SIGKILL and reaps the
 * child, and the destructor also closes both pipe ends.
 */
#include "ChildLockHolder.h"

#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/Monopoly.h"

namespace UlmaroTest {

namespace {

char readByte(int fd) {
    char c = 0;
    // A 0 byte stands for end of pipe or a read error, so commands and answers never use 0.
    return ::read(fd, &c, 1) == 1 ? c : 0;
}

void writeByte(int fd, char c) { (void)!::write(fd, &c, 1); }

[[noreturn]] void runChild(const std::function<bool()>& take, const std::function<bool()>& relax, int commands,
                           int answers) {
    bool took = false;
    // An exception from take counts as not taken. It must not unwind through the child's copy of
    // the caller's stack.
    try {
        took = take();
    } catch (...) {
    }
    writeByte(answers, took ? '1' : '0');
    // Commands other than 'r' are ignored. The loop ends when the parent closes its end or the
    // child's read fails.
    for (char command; (command = readByte(commands)) != 0;) {
        // With no relax function, as with the take-only constructor, the answer is '0'.
        if (command == 'r') writeByte(answers, relax && relax() ? '1' : '0');
    }
    // Leave without destructors, as a crashed holder would.
    ::_exit(0);
}

}  // namespace

ChildLockHolder::ChildLockHolder(const std::string& name) {
    // Made in the child only; never destroyed there.
    Ulmaro::Monopoly* lock = nullptr;
    // The child sets lock in its own copy of memory, and relax reads it there; the parent's lock
    // stays null. The Monopoly is never deleted, so no destructor releases it.
    start([&lock, &name] { return (lock = new Ulmaro::Monopoly(name))->enforce(); },
          [&lock] { return lock->relax(); });
}

ChildLockHolder::ChildLockHolder(const std::function<bool()>& take) { start(take, nullptr); }

void ChildLockHolder::start(const std::function<bool()>& take, const std::function<bool()>& relax) {
    int down[2];
    int up[2];
    // On a pipe failure start returns with pid_ at -1, so tookLock stays false and relax and kill
    // do nothing.
    if (::pipe2(down, O_CLOEXEC) != 0) return;
    if (::pipe2(up, O_CLOEXEC) != 0) {
        ::close(down[0]);
        ::close(down[1]);
        return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
        ::close(down[1]);
        ::close(up[0]);
        runChild(take, relax, down[0], up[1]);
    }
    ::close(down[0]);
    ::close(up[1]);
    toChild_ = down[1];
    fromChild_ = up[0];
    // Waits for the child's first answer. If fork failed, pid_ is negative and nothing is read.
    if (pid_ > 0) took_ = readByte(fromChild_) == '1';
}

ChildLockHolder::~ChildLockHolder() {
    kill();
    if (toChild_ >= 0) ::close(toChild_);
    if (fromChild_ >= 0) ::close(fromChild_);
}

char ChildLockHolder::ask(char command) {
    writeByte(toChild_, command);
    return readByte(fromChild_);
}

bool ChildLockHolder::relax() { return pid_ > 0 && ask('r') == '1'; }

void ChildLockHolder::kill() {
    // Resetting pid_ makes later calls, including the one in the destructor, do nothing.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
}

}  // namespace UlmaroTest
