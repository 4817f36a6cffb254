#pragma once

#include <string>

#include "corelib/Primitive.h"

namespace UlmaroCorelib {

// A source and sink of primitives, with hooks on the texts that pass. A
// stream belongs to one thread at a time.
class PrimitiveStream {
public:
    PrimitiveStream() = default;
    PrimitiveStream(const PrimitiveStream&) = default;
    PrimitiveStream& operator=(const PrimitiveStream&) = default;
    virtual ~PrimitiveStream() = default;

    // Takes the next primitive; false when there is none.
    virtual bool get(Primitive& primitive) = 0;
    // Stores a primitive; false when it is refused.
    virtual bool put(const Primitive& primitive) = 0;

    virtual void onWriteWideText(const std::u16string& text);
    virtual void onWriteText(const std::string& text);
    virtual void onReadWideText(const std::u16string& text);
    virtual void onReadText(const std::string& text);
};

}  // namespace UlmaroCorelib
