#pragma once

#include <cstddef>
#include <string>

namespace Ulmaro {

// A text held deflated (zlib at its fastest level), so that many of them cost
// a fraction of their length in memory, and given back whole. A text that
// does not shrink is held as it is. A plain value: copies are independent;
// one object is used by one thread at a time, or read by many.
class PackedText {
public:
    PackedText() = default;
    // Throws std::bad_alloc when there is no memory for it.
    explicit PackedText(const std::string& text);

    // The text as it was given; false (text empty) only without memory.
    bool unpack(std::string& text) const;
    // The length of the text, and the bytes held for it.
    size_t size() const { return size_; }
    size_t heldBytes() const { return bytes_.capacity(); }

private:
    std::string bytes_;
    size_t size_ = 0;
    bool deflated_ = false;
};

}  // namespace Ulmaro
