#include "common/PackedText.h"

#include <zlib.h>

#include <new>

namespace Ulmaro {

PackedText::PackedText(const std::string& text) : size_(text.size()) {
    uLongf length = compressBound(static_cast<uLong>(text.size()));
    std::string packed(length, '\0');
    const int result = compress2(reinterpret_cast<Bytef*>(packed.data()), &length,
                                 reinterpret_cast<const Bytef*>(text.data()), static_cast<uLong>(text.size()),
                                 Z_BEST_SPEED);
    if (result == Z_MEM_ERROR) throw std::bad_alloc();
    deflated_ = result == Z_OK && length < text.size();
    if (deflated_) {
        // A copy of its own length: the working buffer was the worst case.
        bytes_.assign(packed.data(), length);
    } else {
        bytes_ = text;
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
    uLongf length = static_cast<uLongf>(size_);
    if (uncompress(reinterpret_cast<Bytef*>(text.data()), &length, reinterpret_cast<const Bytef*>(bytes_.data()),
                   static_cast<uLong>(bytes_.size())) != Z_OK ||
        length != size_) {
        text.clear();
        return false;
    }
    return true;
}

}  // namespace Ulmaro
