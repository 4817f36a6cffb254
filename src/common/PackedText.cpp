#include "common/PackedText.h"

#include <zlib.h>

#include <memory>
#include <new>
#include <vector>

#include "platform/Mutex.h"
#include "platform/MutexLock.h"

namespace Ulmaro {

namespace {

// zlib streams kept for the next text. A deflate stream allocates about
// 256 KiB, which the allocator hands back to the system as soon as it is
// freed; giving memory back flushes the TLB of every core the process runs
// on, and with a stream made per text that was most of the time of a
// fleet's hellos and of loading its file. A few streams are kept, shared by
// all threads. Safe from any thread.
template <bool Deflating>
class StreamPool {
public:
    struct Release {
        void operator()(z_stream* stream) const {
            if (Deflating) {
                deflateEnd(stream);
            } else {
                inflateEnd(stream);
            }
            delete stream;
        }
    };
    using Stream = std::unique_ptr<z_stream, Release>;

    // A stream ready for a new text; null without memory.
    Stream take() {
        {
            Platform::MutexLock<Platform::Mutex> hold(mutex_);
            if (!kept_.empty()) {
                Stream stream = std::move(kept_.back());
                kept_.pop_back();
                return stream;
            }
        }
        auto* made = new (std::nothrow) z_stream{};
        if (made == nullptr) return Stream();
        const int result = Deflating ? deflateInit(made, Z_BEST_SPEED) : inflateInit(made);
        if (result != Z_OK) {
            delete made;
            return Stream();
        }
        return Stream(made);
    }

    // Back for the next text, or ended when enough are kept.
    void give(Stream stream) {
        if (!stream || (Deflating ? deflateReset(stream.get()) : inflateReset(stream.get())) != Z_OK) return;
        Platform::MutexLock<Platform::Mutex> hold(mutex_);
        if (kept_.size() < kKept) kept_.push_back(std::move(stream));
    }

private:
    static constexpr size_t kKept = 8;

    // Guards kept_.
    Platform::Mutex mutex_;
    std::vector<Stream> kept_ GUARDED_BY(mutex_);
};

StreamPool<true>& deflaters() {
    static auto* pool = new StreamPool<true>();
    return *pool;
}

StreamPool<false>& inflaters() {
    static auto* pool = new StreamPool<false>();
    return *pool;
}

// The deflate output kept per thread up to this size.
constexpr size_t kKeptScratch = 16 * 1024;

}  // namespace

PackedText::PackedText(const std::string& text) : size_(text.size()) {
    const size_t length = text.size();
    auto stream = deflaters().take();
    if (!stream) throw std::bad_alloc();
    const uLongf bound = compressBound(static_cast<uLong>(length));
    // The worst case, kept by the thread for its next text: neither
    // allocated nor cleared per text.
    thread_local std::unique_ptr<char[]> scratch;
    thread_local size_t scratchSize = 0;
    if (scratchSize < bound) {
        scratch.reset(new (std::nothrow) char[bound]);
        scratchSize = scratch ? bound : 0;
        if (!scratch) throw std::bad_alloc();
    }
    stream->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    stream->avail_in = static_cast<uInt>(length);
    stream->next_out = reinterpret_cast<Bytef*>(scratch.get());
    stream->avail_out = static_cast<uInt>(bound);
    const int result = deflate(stream.get(), Z_FINISH);
    const size_t packed = bound - stream->avail_out;
    deflaters().give(std::move(stream));
    if (result == Z_MEM_ERROR) throw std::bad_alloc();
    deflated_ = result == Z_STREAM_END && packed < length;
    if (deflated_) {
        bytes_.assign(scratch.get(), packed);
    } else {
        bytes_ = text;
    }
    // A long text's buffer is not kept: every connection thread may pack one.
    if (scratchSize > kKeptScratch) {
        scratch.reset();
        scratchSize = 0;
    }
}

bool PackedText::unpack(std::string& text) const {
    if (!deflated_) {
        text = bytes_;
        return true;
    }
    try {
        text.assign(size_, '\0');
    } catch (const std::bad_alloc&) {
        text.clear();
        return false;
    }
    auto stream = inflaters().take();
    if (!stream) {
        text.clear();
        return false;
    }
    stream->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes_.data()));
    stream->avail_in = static_cast<uInt>(bytes_.size());
    stream->next_out = reinterpret_cast<Bytef*>(text.data());
    stream->avail_out = static_cast<uInt>(size_);
    const int result = inflate(stream.get(), Z_FINISH);
    const bool whole = result == Z_STREAM_END && stream->avail_out == 0;
    inflaters().give(std::move(stream));
    if (!whole) {
        text.clear();
        return false;
    }
    return true;
}

}  // namespace Ulmaro
