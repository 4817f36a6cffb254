/*
 * Runs each caller's work on a pooled thread and blocks the caller until the work is done. run
 * either puts a stack-held Piece in queue_ for a thread already counted idle, or hands it straight
 * to a new thread. serve runs the work without the lock, then sets done and signals under the
 * lock, and either ends or waits for another piece. An ending thread leaves its id in ended_; the
 * next run removes those threads from threads_ and joins them once the lock is released.
 */
#include "platform/HandOffThreads.h"

#include <system_error>
#include <utility>

#include "platform/MutexLock.h"
#include "platform/ThreadName.h"

namespace Ulmaro::Platform {

struct HandOffThreads::Piece {
    explicit Piece(const std::function<void()>& what) : work(what) {}

    // A reference is enough here: run keeps the piece and the work alive until done is set.
    const std::function<void()>& work;
    bool done = false;  // under the threads' mutex
    std::condition_variable_any finished;
};

HandOffThreads::HandOffThreads(std::string name, size_t keptIdle) : name_(std::move(name)), keptIdle_(keptIdle) {}

HandOffThreads::~HandOffThreads() {
    std::list<std::thread> all;
    {
        MutexLock hold(mutex_);
        stopping_ = true;
        queued_.notify_all();
        all.swap(threads_);
    }
    for (std::thread& thread : all) thread.join();
}

void HandOffThreads::run(const std::function<void()>& work) {
    Piece piece(work);
    std::list<std::thread> ended;
    {
        MutexLock hold(mutex_);
        ended = takeEnded();
        if (idle_ > 0) {
            // Claimed here, so that a second caller cannot count on the same idle thread before it
            // takes this piece.
            --idle_;
            queue_.push_back(&piece);
            queued_.notify_one();
        } else {
            try {
                threads_.emplace_back([this, first = &piece] { serve(first); });
            } catch (const std::system_error&) {
                // No thread to be had: the work is done here.
                hold.unlock();
                for (std::thread& thread : ended) thread.join();
                work();
                return;
            }
        }
        while (!piece.done) piece.finished.wait(hold);
    }
    for (std::thread& thread : ended) thread.join();
}

size_t HandOffThreads::threads() const {
    MutexLock hold(mutex_);
    return threads_.size() - ended_.size();
}

void HandOffThreads::serve(Piece* first) {
    setCurrentThreadName(name_);
    Piece* piece = first;
    MutexLock hold(mutex_);
    for (;;) {
        hold.unlock();
        piece->work();
        hold.lock();
        // Told under the lock: the caller, and its piece with it, goes only
        // once it holds the lock again.
        piece->done = true;
        piece->finished.notify_one();
        // With keptIdle 2 and two threads already idle, this thread ends instead of waiting.
        if (stopping_ || idle_ >= keptIdle_) break;
        ++idle_;
        while (queue_.empty() && !stopping_) queued_.wait(hold);
        // The thread is woken with nothing queued only when stopping.
        if (queue_.empty()) {
            --idle_;
            break;
        }
        piece = queue_.front();
        queue_.pop_front();
    }
    ended_.push_back(std::this_thread::get_id());
}

std::list<std::thread> HandOffThreads::takeEnded() {
    std::list<std::thread> ended;
    for (const std::thread::id id : ended_) {
        for (auto it = threads_.begin(); it != threads_.end(); ++it) {
            if (it->get_id() == id) {
                ended.splice(ended.end(), threads_, it);
                break;
            }
        }
    }
    ended_.clear();
    return ended;
}

}  // namespace Ulmaro::Platform
