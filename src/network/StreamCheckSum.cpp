/*
 * Sums a file's bytes into a CheckSum, inflating them through zlib first when the first two bytes
 * are the gzip magic. takeLead reads those two bytes at the start and again after each gzip
 * member, and inflateSome runs inflate in 4096-byte output blocks. finish sums content shorter
 * than two bytes as plain and reports damaged or cut-off gzip. Inflater owns the z_stream and
 * counts zlib's allocations for memory().
 */
#include "network/StreamCheckSum.h"

#include <algorithm>
#include <new>
#include <zlib.h>

namespace Ulmaro {

namespace {

// Small: the window holds what a gzip stream refers back to; this block only
// passes bytes on to the sum.
constexpr size_t kOutputBlock = 4096;
// Decompression of a gzip stream with its header and trailer checked.
constexpr int kGzipWindow = 15 + 16;
// Caps the input of one inflate call so that avail_in, an unsigned int, cannot overflow; add loops
// over the rest.
constexpr size_t kLargestInput = size_t{1} << 30;

}  // namespace

// Created on the first gzip member and reused through inflateReset for later members; ready
// records that inflateInit2 succeeded, so inflateEnd runs only then.
struct StreamCheckSum::Inflater {
    Inflater() {
        stream.zalloc = &allocate;
        stream.zfree = &release;
        stream.opaque = this;
    }
    ~Inflater() {
        if (ready) inflateEnd(&stream);
    }
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;

    // zlib's state and window, counted as they are made.
    static voidpf allocate(voidpf opaque, uInt items, uInt size) {
        const size_t bytes = static_cast<size_t>(items) * size;
        // Each block keeps its size in a leading size_t, so release subtracts exactly what
        // allocate added; with nothrow, a failed allocation reaches zlib as Z_NULL.
        auto* block = static_cast<size_t*>(::operator new(bytes + sizeof(size_t), std::nothrow));
        if (block == nullptr) return Z_NULL;
        *block = bytes;
        static_cast<Inflater*>(opaque)->held += bytes;
        return block + 1;
    }
    static void release(voidpf opaque, voidpf address) {
        if (address == Z_NULL) return;
        size_t* block = static_cast<size_t*>(address) - 1;
        static_cast<Inflater*>(opaque)->held -= *block;
        ::operator delete(block);
    }

    z_stream stream{};
    bool ready = false;
    size_t held = 0;
    char output[kOutputBlock];
};

StreamCheckSum::StreamCheckSum() = default;

size_t StreamCheckSum::memory() const { return inflater_ ? sizeof(Inflater) + inflater_->held : 0; }

StreamCheckSum::~StreamCheckSum() = default;

bool StreamCheckSum::startsWithGzipMagic(const char* data, size_t count) {
    return count >= 2 && static_cast<unsigned char>(data[0]) == 0x1F && static_cast<unsigned char>(data[1]) == 0x8B;
}

void StreamCheckSum::add(const char* data, size_t count) {
    while (count > 0) {
        size_t used = count;
        switch (state_) {
            case State::Plain: sum_.add(data, count); break;
            case State::Gzip: used = inflateSome(data, count); break;
            case State::Start:
            case State::BetweenMembers: used = takeLead(data, count); break;
            case State::Trailing:
            case State::Failed: return;
        }
        data += used;
        count -= used;
    }
}

size_t StreamCheckSum::takeLead(const char* data, size_t count) {
    // lead_ may already hold one byte from an earlier call: a first add of a single byte returns 1
    // and leaves the state at Start.
    const size_t taken = std::min(count, 2 - lead_.size());
    lead_.append(data, taken);
    if (lead_.size() < 2) return taken;
    const std::string lead = std::move(lead_);
    lead_.clear();
    if (!startsWithGzipMagic(lead.data(), lead.size())) {
        // After a member, a pair that is not the magic ends the stream; at the start, it means
        // plain content, so both held bytes are summed.
        if (state_ == State::BetweenMembers) {
            state_ = State::Trailing;
        } else {
            state_ = State::Plain;
            sum_.add(lead.data(), lead.size());
        }
        return taken;
    }
    if (!inflater_) inflater_ = std::make_unique<Inflater>();
    const int result = inflater_->ready ? inflateReset(&inflater_->stream)
                                        : inflateInit2(&inflater_->stream, kGzipWindow);
    if (result != Z_OK) {
        state_ = State::Failed;
        return taken;
    }
    inflater_->ready = true;
    state_ = State::Gzip;
    // Two header bytes never end a member.
    inflateSome(lead.data(), lead.size());
    return taken;
}

size_t StreamCheckSum::inflateSome(const char* data, size_t count) {
    // zlib counts in unsigned int.
    count = std::min(count, kLargestInput);
    z_stream& stream = inflater_->stream;
    // zlib takes input as non-const and never writes to it.
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    stream.avail_in = static_cast<uInt>(count);
    for (;;) {
        stream.next_out = reinterpret_cast<Bytef*>(inflater_->output);
        stream.avail_out = static_cast<uInt>(kOutputBlock);
        const int result = inflate(&stream, Z_NO_FLUSH);
        sum_.add(inflater_->output, kOutputBlock - stream.avail_out);
        if (result == Z_STREAM_END) {
            state_ = State::BetweenMembers;
            // Bytes after the member's end are left unused, so add's loop hands them to takeLead.
            return count - stream.avail_in;
        }
        if (result == Z_OK || result == Z_BUF_ERROR) {
            // Everything taken and nothing more to give: wait for more input.
            if (stream.avail_in == 0 && stream.avail_out != 0) return count;
            // The output block was filled, so inflate may hold more output; it runs again with a
            // fresh block.
            if (result == Z_OK) continue;
        }
        state_ = State::Failed;
        return count;
    }
}

bool StreamCheckSum::finish(uint64_t& sum) {
    switch (state_) {
        case State::Start:
            // Fewer than two bytes in all: plain content.
            sum_.add(lead_.data(), lead_.size());
            lead_.clear();
            state_ = State::Plain;
            break;
        case State::Gzip:
        // A member still open means the content was cut off.
        case State::Failed: return false;
        case State::Plain:
        case State::BetweenMembers:
        case State::Trailing: break;
    }
    sum = sum_.value();
    return true;
}

}  // namespace Ulmaro
