#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "network/CheckSum.h"

namespace Ulmaro {

// The checksum of a file's content, taken from the file's bytes as they
// arrive: a stream that starts with the gzip magic is decompressed on the
// way, member after member, as the file layer reads such a file (bytes after
// the last member that start no new one are ignored). So a receiver knows
// the checksum when the last byte is in, without reading the file again.
// Used by one thread.
class StreamCheckSum {
public:
    StreamCheckSum();
    ~StreamCheckSum();
    StreamCheckSum(const StreamCheckSum&) = delete;
    StreamCheckSum& operator=(const StreamCheckSum&) = delete;

    void add(const char* data, size_t count);
    // After the last byte: false when the gzip content was damaged or cut off.
    bool finish(uint64_t& sum);

    static bool startsWithGzipMagic(const char* data, size_t count);

    // Whether the content is a gzip stream (known from its second byte on).
    bool inflates() const { return inflater_ != nullptr; }
    // The bytes the decompression holds now: its state, zlib's window and
    // its output block; never more than kMostInflaterBytes, so that it fits
    // where a receiving file's compression state would (and both never run
    // for one transfer: gzip content is stored as it comes).
    size_t memory() const;
    static constexpr size_t kMostInflaterBytes = 48 * 1024;

private:
    enum class State { Start, Plain, Gzip, BetweenMembers, Trailing, Failed };

    // Each takes some of the bytes and returns how many.
    // At the start or after a member: two bytes tell what follows.
    size_t takeLead(const char* data, size_t count);
    size_t inflateSome(const char* data, size_t count);

    struct Inflater;
    State state_ = State::Start;
    std::string lead_;
    CheckSum sum_;
    std::unique_ptr<Inflater> inflater_;
};

}  // namespace Ulmaro
