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
