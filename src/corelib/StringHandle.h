#pragma once

#include <cstdint>
#include <string>

namespace UlmaroCorelib {

// A reference to a text shared through the StringPool. A copy takes a
// reference of its own, a move takes the other's over, destruction releases.
// One handle belongs to one thread at a time; the pool is shared safely.
class StringHandle {
public:
    static constexpr uint32_t kNoText = 0xFFFFFFFFu;

    StringHandle() = default;
    explicit StringHandle(const std::string& text) { intern(text); }
    explicit StringHandle(const std::u16string& text) { intern(text); }
    StringHandle(const StringHandle& other);
    StringHandle(StringHandle&& other) noexcept;
    StringHandle& operator=(const StringHandle& other);
    StringHandle& operator=(StringHandle&& other) noexcept;
    ~StringHandle();

    void intern(const std::string& text);
    void intern(const std::u16string& text);
    void release();

    // The text when the handle holds one of that width, else empty.
    std::string getText() const;
    std::u16string getWideText() const;

    bool isWide() const { return wide_; }
    uint32_t getIndex() const { return index_; }
    uint32_t getLength() const { return length_; }

private:
    void takeOver(StringHandle& other);

    bool wide_ = false;
    uint32_t index_ = kNoText;
    uint32_t length_ = 0;
};

}  // namespace UlmaroCorelib
