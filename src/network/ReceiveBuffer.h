#pragma once

#include <cstddef>
#include <memory>

namespace Ulmaro {

// The bytes one connection has received and not yet taken, so that a
// receive takes whatever has arrived and the messages that came in one
// segment cost one receive. It holds kIdleBytes while no transfer runs, and
// its storage only while it holds bytes or a receive is under way: an idle
// connection holds none. A transfer makes it that transfer's receive block,
// up to the size it asks for, until it ends.
//
// Used by the thread of its connection only.
class ReceiveBuffer {
public:
    static constexpr size_t kIdleBytes = 4096;

    ReceiveBuffer() = default;
    ReceiveBuffer(const ReceiveBuffer&) = delete;
    ReceiveBuffer& operator=(const ReceiveBuffer&) = delete;

    size_t available() const { return end_ - begin_; }
    const char* data() const { return storage_.get() + begin_; }
    // Copies up to count bytes held and takes them; how many.
    size_t take(void* out, size_t count);
    // Takes count bytes held (at most available()).
    void consume(size_t count);

    // Where the next receive puts its bytes, and how many it may put there:
    // the storage is made (or the bytes held moved to its start) first.
    char* space();
    size_t room() const { return capacity_ - end_; }
    // A receive put count bytes at space().
    void produced(size_t count) { end_ += count; }

    // A transfer starts: the buffer grows to bytes (kIdleBytes at least) and
    // stays so until the transfer ends.
    void beginTransfer(size_t bytes);
    bool inTransfer() const { return transfer_; }
    // The transfer's block becomes bytes (kIdleBytes at least) where it was
    // larger: at once when what is held fits, otherwise once it does.
    void narrowTransfer(size_t bytes);
    // Back to the idle size as soon as the bytes held fit in it.
    void endTransfer();
    // Lets go of the storage when it holds nothing and no transfer runs:
    // before a wait for the peer.
    void releaseIfEmpty();
    // Drops whatever is held: for another socket.
    void clear();

    // The bytes of storage held now (0 when none).
    size_t capacity() const { return storage_ ? capacity_ : 0; }

private:
    // Moves what is held into new storage of the size.
    void resize(size_t bytes);
    // Shrinks to narrowTo_ when what is held fits.
    void narrow();

    std::unique_ptr<char[]> storage_;
    size_t capacity_ = kIdleBytes;
    // The size a narrowed transfer's block shrinks to once it can (0: none).
    size_t narrowTo_ = 0;
    size_t begin_ = 0;
    size_t end_ = 0;
    bool transfer_ = false;
};

}  // namespace Ulmaro
