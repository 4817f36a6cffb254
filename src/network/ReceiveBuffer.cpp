/*
 * Holds received bytes in one array, with begin_ as the read position and end_ as the write
 * position. space() creates the storage lazily and moves the held bytes to the front only when
 * writing has reached the end. Transfers change capacity_: beginTransfer grows it, narrowTransfer
 * and narrow shrink it, and endTransfer returns it to kIdleBytes. While no storage exists, only
 * capacity_ changes, and the next space() allocates that size.
 */
#include "network/ReceiveBuffer.h"

#include <algorithm>
#include <cstring>

namespace Ulmaro {

size_t ReceiveBuffer::take(void* out, size_t count) {
    const size_t taken = std::min(count, available());
    if (taken > 0) std::memcpy(out, data(), taken);
    // When consume drains the buffer it resets both positions to 0, so the next receive writes
    // from the front.
    consume(taken);
    return taken;
}

void ReceiveBuffer::consume(size_t count) {
    // Clamped: with 10 bytes held, consume(20) advances by only 10.
    begin_ += std::min(count, available());
    if (begin_ != end_) return;
    begin_ = 0;
    end_ = 0;
}

char* ReceiveBuffer::space() {
    // A buffer grown for a transfer goes back to its idle size once drained.
    if (!transfer_ && capacity_ > kIdleBytes && available() == 0) clear();
    // A narrowing that could not happen earlier is applied here once the held bytes fit.
    if (narrowTo_ != 0) narrow();
    if (!storage_) {
        storage_.reset(new char[capacity_]);
    } else if (end_ == capacity_ && begin_ > 0) {
        std::memmove(storage_.get(), storage_.get() + begin_, available());
        end_ -= begin_;
        begin_ = 0;
    }
    return storage_.get() + end_;
}

void ReceiveBuffer::resize(size_t bytes) {
    const size_t held = available();
    // The new size must hold what is already held. Every caller ensures this: narrow checks the
    // fit, endTransfer checks the fit, and beginTransfer only grows.
    std::unique_ptr<char[]> grown(new char[bytes]);
    if (held > 0) std::memcpy(grown.get(), data(), held);
    storage_ = std::move(grown);
    capacity_ = bytes;
    begin_ = 0;
    end_ = held;
}

void ReceiveBuffer::narrowTransfer(size_t bytes) {
    // narrowTransfer(100) becomes 4096. Outside a transfer, or when the size is not smaller,
    // nothing changes.
    bytes = std::max(bytes, kIdleBytes);
    if (!transfer_ || bytes >= capacity_) return;
    narrowTo_ = bytes;
    narrow();
}

void ReceiveBuffer::narrow() {
    // Still too much is held, so narrowTo_ stays pending for space() to try again.
    if (available() > narrowTo_) return;
    if (storage_) {
        resize(narrowTo_);
    } else {
        capacity_ = narrowTo_;
    }
    narrowTo_ = 0;
}

void ReceiveBuffer::beginTransfer(size_t bytes) {
    transfer_ = true;
    narrowTo_ = 0;
    bytes = std::max(bytes, kIdleBytes);
    // Never shrinks here; a later, smaller transfer keeps the larger block.
    if (bytes <= capacity_) return;
    if (storage_) {
        resize(bytes);
    } else {
        capacity_ = bytes;
    }
}

void ReceiveBuffer::endTransfer() {
    transfer_ = false;
    narrowTo_ = 0;
    if (capacity_ <= kIdleBytes) return;
    if (available() == 0) {
        clear();
    } else if (available() <= kIdleBytes) {
        // Between 1 and 4096 bytes are held, so they move into an idle-sized block; a larger
        // amount waits for space() to shrink the buffer once it is drained.
        resize(kIdleBytes);
    }
    // Otherwise it shrinks once drained.
}

void ReceiveBuffer::releaseIfEmpty() {
    // Does nothing while a transfer runs, since that transfer's block is kept for its whole
    // length.
    if (available() == 0 && !transfer_) clear();
}

void ReceiveBuffer::clear() {
    storage_.reset();
    capacity_ = kIdleBytes;
    begin_ = end_ = 0;
    transfer_ = false;
    narrowTo_ = 0;
}

}  // namespace Ulmaro
