/*
 * Maps the Futex interface onto Linux's futex system call: each method issues one process-private
 * FUTEX_WAIT or FUTEX_WAKE on the atomic's own int, and systemFutex hands out one shared,
 * stateless instance.
 */
#include "platform/Futex.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <ctime>

namespace Ulmaro::Platform {

namespace {

// The kernel reads and compares the raw int, so the atomic must be exactly that int with nothing
// beside it.
static_assert(sizeof(std::atomic<int>) == sizeof(int) && std::atomic<int>::is_always_lock_free,
              "the kernel waits on the int itself");

long futex(std::atomic<int>& word, int operation, int value, const timespec* timeout = nullptr) {
    // Private: the word lives in this process only.
    return ::syscall(SYS_futex, reinterpret_cast<int*>(&word), operation | FUTEX_PRIVATE_FLAG, value, timeout,
                     nullptr, 0);
}

}  // namespace

void SystemFutex::wait(std::atomic<int>& word, int expected) { futex(word, FUTEX_WAIT, expected); }

// The wait splits milliseconds into seconds and nanoseconds: 2500 gives 2 s and 500000000 ns.
bool SystemFutex::waitFor(std::atomic<int>& word, int expected, uint32_t milliseconds) {
    // Relative: a wait the clock's steps cannot stretch.
    const timespec timeout{static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000L};
    // Only a time-out gives false; a wake, a word that already differs or a signal all count as
    // true.
    return futex(word, FUTEX_WAIT, expected, &timeout) == 0 || errno != ETIMEDOUT;
}

void SystemFutex::wakeAll(std::atomic<int>& word) { futex(word, FUTEX_WAKE, INT_MAX); }

void SystemFutex::wakeOne(std::atomic<int>& word) { futex(word, FUTEX_WAKE, 1); }

Futex& systemFutex() {
    static SystemFutex futex;
    return futex;
}

}  // namespace Ulmaro::Platform
