#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "platform/Mutex.h"
#include "platform/MutexLock.h"

namespace UlmaroCorelib {

// The process-wide pool of shared texts behind StringHandle, one for 8-bit and
// one for 16-bit texts. Each entry counts its handles; a freed index is reused
// before the pool grows. Safe from several threads.
template <class Text>
class StringPool {
public:
    // The pool of this text width; made at first use and never destroyed.
    static StringPool& instance() {
        static StringPool* pool = new StringPool;
        return *pool;
    }

    StringPool(const StringPool&) = delete;
    StringPool& operator=(const StringPool&) = delete;

    // The index of an equal text with one more reference, or a new entry.
    uint32_t intern(const Text& text) {
        Ulmaro::Platform::MutexLock hold(mutex_);
        const auto found = indexes_.find(text);
        if (found != indexes_.end()) {
            ++entries_[found->second].count;
            return found->second;
        }
        uint32_t index;
        if (!free_.empty()) {
            index = free_.front();
            free_.pop_front();
            entries_[index] = Entry{text, 1};
        } else {
            index = static_cast<uint32_t>(entries_.size());
            entries_.push_back(Entry{text, 1});
        }
        indexes_.emplace(text, index);
        return index;
    }

    // One reference less; the last one frees the entry.
    void release(uint32_t index) {
        Ulmaro::Platform::MutexLock hold(mutex_);
        if (index >= entries_.size() || entries_[index].count == 0) return;
        Entry& entry = entries_[index];
        if (--entry.count > 0) return;
        indexes_.erase(entry.text);
        entry.text = Text();
        free_.push_back(index);
    }

    Text text(uint32_t index) const {
        Ulmaro::Platform::MutexLock hold(mutex_);
        return index < entries_.size() ? entries_[index].text : Text();
    }

    uint32_t referenceCount(uint32_t index) const {
        Ulmaro::Platform::MutexLock hold(mutex_);
        return index < entries_.size() ? entries_[index].count : 0;
    }

    // Entries in use and free; freed ones are reused before this grows.
    size_t entryCount() const {
        Ulmaro::Platform::MutexLock hold(mutex_);
        return entries_.size();
    }

private:
    StringPool() = default;

    struct Entry {
        Text text;
        uint32_t count = 0;
    };

    mutable Ulmaro::Platform::Mutex mutex_;  // guards entries_, indexes_ and free_
    std::vector<Entry> entries_ GUARDED_BY(mutex_);
    std::map<Text, uint32_t> indexes_ GUARDED_BY(mutex_);
    std::deque<uint32_t> free_ GUARDED_BY(mutex_);
};

}  // namespace UlmaroCorelib
