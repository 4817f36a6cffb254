/*
 * A handle holds an index into one of two pools, and its width flag chooses which one. intern
 * takes a pool reference and release gives it back. A copy interns the other's text again, which
 * finds the equal entry and adds one count. A move transfers the fields and blanks the source, so
 * that only one release follows.
 */
#include "corelib/StringHandle.h"

#include "corelib/StringPool.h"

namespace UlmaroCorelib {

StringHandle::StringHandle(const StringHandle& other) {
    if (other.wide_) {
        // Interning an equal text adds a reference to the existing pool entry rather than making a
        // new one.
        intern(other.getWideText());
    } else if (other.index_ != kNoText) {
        intern(other.getText());
    }
}

StringHandle::StringHandle(StringHandle&& other) noexcept { takeOver(other); }

StringHandle& StringHandle::operator=(const StringHandle& other) {
    if (this == &other) return *this;
    if (other.wide_) {
        intern(other.getWideText());
    } else if (other.index_ != kNoText) {
        intern(other.getText());
    } else {
        // Assigning from an empty handle makes this one empty too.
        release();
    }
    return *this;
}

StringHandle& StringHandle::operator=(StringHandle&& other) noexcept {
    if (this != &other) {
        release();
        takeOver(other);
    }
    return *this;
}

StringHandle::~StringHandle() { release(); }

void StringHandle::takeOver(StringHandle& other) {
    wide_ = other.wide_;
    index_ = other.index_;
    length_ = other.length_;
    // The source is blanked so that its later release or destructor gives nothing back.
    other.wide_ = false;
    other.index_ = kNoText;
    other.length_ = 0;
}

void StringHandle::intern(const std::string& text) {
    // The old reference is released before the new one is taken. With the same text and a count of
    // 1, the entry is freed first and then made again, possibly at a reused index.
    release();
    const uint32_t index = StringPool<std::string>::instance().intern(text);
    wide_ = false;
    // The length is counted in code units of that width.
    length_ = static_cast<uint32_t>(text.size());
    index_ = index;
}

void StringHandle::intern(const std::u16string& text) {
    release();
    const uint32_t index = StringPool<std::u16string>::instance().intern(text);
    wide_ = true;
    length_ = static_cast<uint32_t>(text.size());
    index_ = index;
}

void StringHandle::release() {
    if (index_ == kNoText) return;
    if (wide_) {
        StringPool<std::u16string>::instance().release(index_);
    } else {
        StringPool<std::string>::instance().release(index_);
    }
    wide_ = false;
    index_ = kNoText;
    length_ = 0;
}

std::string StringHandle::getText() const {
    // A handle of the other width, or an empty one, gives empty text here.
    if (wide_ || index_ == kNoText) return std::string();
    return StringPool<std::string>::instance().text(index_);
}

std::u16string StringHandle::getWideText() const {
    if (!wide_ || index_ == kNoText) return std::u16string();
    return StringPool<std::u16string>::instance().text(index_);
}

}  // namespace UlmaroCorelib
