/*
 * Keeps the primitives in a vector with a read cursor that moves forward on each get. A copy or an
 * assignment rewinds that cursor to the first primitive.
 */
#include "corelib/ParamStream.h"

namespace UlmaroCorelib {

ParamStream::ParamStream(const ParamStream& other)
    : StreamBase(other), values_(other.values_), position_(0), atEnd_(values_.empty()) {}

ParamStream& ParamStream::operator=(const ParamStream& other) {
    if (this != &other) values_ = other.values_;
    // The cursor is reset even on self-assignment, so a = a rewinds the stream.
    position_ = 0;
    atEnd_ = values_.empty();
    return *this;
}

bool ParamStream::put(const Primitive& primitive) {
    if (primitive.tag < 0 || primitive.tag > 13) return false;
    // A number needs digits to convert back, so only the two text tags may be empty.
    if (primitive.text.empty() && primitive.tag != Primitive::kText && primitive.tag != Primitive::kWideText) {
        return false;
    }
    values_.push_back(primitive);
    if (values_.size() == 1) {
        position_ = 0;
        atEnd_ = false;
    }
    return true;
}

bool ParamStream::get(Primitive& primitive) {
    if (atEnd_) return false;
    primitive = values_[position_];
    if (++position_ >= values_.size()) atEnd_ = true;
    return true;
}

}  // namespace UlmaroCorelib
