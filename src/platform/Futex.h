#pragma once

#include <atomic>
#include <cstdint>

namespace Ulmaro::Platform {

// Waiting on a word of memory without a lock and without spinning first:
// a thread sleeps until another changes the word and wakes it. For words
// that many threads wait on at once, where a condition variable would wake
// them all into one mutex. Any thread may call these.
class Futex {
public:
    Futex() = delete;

    // Returns once the word may no longer hold expected: when woken, at
    // once when it differs already, or spuriously; callers look again.
    static void wait(std::atomic<int>& word, int expected);
    // The same, waiting no longer than milliseconds: false when the time ran out.
    static bool waitFor(std::atomic<int>& word, int expected, uint32_t milliseconds);
    // Wakes every thread waiting on the word, or one of them.
    static void wakeAll(std::atomic<int>& word);
    static void wakeOne(std::atomic<int>& word);
};

}  // namespace Ulmaro::Platform
