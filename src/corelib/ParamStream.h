#pragma once

#include <cstddef>
#include <vector>

#include "corelib/StreamBase.h"

namespace UlmaroCorelib {

// A stream that keeps its primitives in memory: the parameters of core log
// records and core exceptions. Not the logging library's Ulmaro::ParamStream.
// Owned by one thread at a time.
class ParamStream : public StreamBase {
public:
    ParamStream() = default;
    // Copies start reading at the first primitive.
    ParamStream(const ParamStream& other);
    ParamStream& operator=(const ParamStream& other);
    ~ParamStream() override = default;

    // Refuses tags outside 0..13 and empty texts other than texts (9, 10).
    bool put(const Primitive& primitive) override;
    bool get(Primitive& primitive) override;

    size_t size() const { return values_.size(); }
    const std::vector<Primitive>& values() const { return values_; }

private:
    std::vector<Primitive> values_;
    // values_.size() means "at the end"; a put after that is not read.
    size_t position_ = 0;
    bool atEnd_ = true;
};

}  // namespace UlmaroCorelib
