#pragma once

#include <atomic>
#include <cstdint>

namespace Ulmaro::Platform {

// Waiting on a word of memory without a lock and without spinning first:
// a thread sleeps until another changes the word and wakes it. For words
// that many threads wait on at once, where a condition variable would wake
// them all into one mutex. Its user is handed one (tests hand a futex that
// delays or watches its calls). Any thread may call these.
class Futex {
public:
    virtual ~Futex() = default;

    // Returns once the word may no longer hold expected: when woken, at
    // once when it differs already, or spuriously; callers look again.
    virtual void wait(std::atomic<int>& word, int expected) = 0;
    // The same, waiting no longer than milliseconds: false when the time ran out.
    virtual bool waitFor(std::atomic<int>& word, int expected, uint32_t milliseconds) = 0;
    // Wakes every thread waiting on the word, or one of them.
    virtual void wakeAll(std::atomic<int>& word) = 0;
    virtual void wakeOne(std::atomic<int>& word) = 0;
};

// The system's futex (private to the process).
class SystemFutex : public Futex {
public:
    void wait(std::atomic<int>& word, int expected) override;
    bool waitFor(std::atomic<int>& word, int expected, uint32_t milliseconds) override;
    void wakeAll(std::atomic<int>& word) override;
    void wakeOne(std::atomic<int>& word) override;
};

// The system's futex; it holds no state.
Futex& systemFutex();

}  // namespace Ulmaro::Platform
