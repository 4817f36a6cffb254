#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <string>
#include <thread>
#include <vector>

#include "platform/Mutex.h"

namespace Ulmaro::Platform {

// Threads kept to run a piece of work for a caller that waits for it. What
// the work frees stays in the allocator's cache of these few threads rather
// than of every caller's, and what a thread sets up once (the TLS library's
// random generators) serves many pieces. A thread is started whenever none
// is free, so a piece that waits long never holds up another; of the threads
// that fall free, keptIdle stay and the others end. May be used from several
// threads.
class HandOffThreads {
public:
    // name: how ps shows the threads.
    HandOffThreads(std::string name, size_t keptIdle);
    // Ends the threads; no piece may be running.
    ~HandOffThreads();
    HandOffThreads(const HandOffThreads&) = delete;
    HandOffThreads& operator=(const HandOffThreads&) = delete;

    // Runs the work on one of the threads and returns once it is done; on
    // the calling thread when no thread can be started. The work lets
    // nothing escape.
    void run(const std::function<void()>& work);
    // The threads that have not ended.
    size_t threads() const;

private:
    struct Piece;

    void serve(Piece* first);
    // Ended threads, to be joined without the lock.
    std::list<std::thread> takeEnded() REQUIRES(mutex_);

    const std::string name_;
    const size_t keptIdle_;
    mutable Mutex mutex_;  // guards queue_, idle_, stopping_, threads_, ended_ and every Piece's done
    std::condition_variable_any queued_;
    std::deque<Piece*> queue_ GUARDED_BY(mutex_);
    // Threads waiting for a piece that no queued piece is meant for.
    size_t idle_ GUARDED_BY(mutex_) = 0;
    bool stopping_ GUARDED_BY(mutex_) = false;
    std::list<std::thread> threads_ GUARDED_BY(mutex_);
    std::vector<std::thread::id> ended_ GUARDED_BY(mutex_);
};

}  // namespace Ulmaro::Platform
