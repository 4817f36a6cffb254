#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

namespace Ulmaro {

// The cron's queue of active jobs: a vector kept from the greatest key to
// the least, so that its last element (the job due first, keyed by its next
// run) comes first.
//
// Keys may move while the queue is ordered (a run that ends books its retry
// delay on its own thread), so every ordering reads each key once and sorts
// by what it read: a comparison whose answers change in the middle of a sort
// is undefined behaviour.
//
// Not safe for several threads: the cron's lock guards it.
template <class T>
class PQueue {
public:
    using Key = std::function<int64_t(const T&)>;

    PQueue() = default;
    virtual ~PQueue() = default;
    PQueue(const PQueue&) = default;
    PQueue& operator=(const PQueue&) = default;

    // Inserts after the elements of an equal key.
    void push(const T& element, const Key& key) { pushAll({element}, key); }
    // Puts several elements back with one ordering of the queue.
    void pushAll(const std::vector<T>& batch, const Key& key) {
        elements_.insert(elements_.end(), batch.begin(), batch.end());
        sort(key);
    }
    // Re-establishes the order after keys moved (reaping, retries); equal
    // keys keep their order.
    void sort(const Key& key) {
        std::vector<std::pair<int64_t, T>> keyed;
        keyed.reserve(elements_.size());
        for (T& element : elements_) keyed.emplace_back(key(element), std::move(element));
        std::stable_sort(keyed.begin(), keyed.end(),
                         [](const auto& a, const auto& b) { return a.first > b.first; });
        for (size_t i = 0; i < keyed.size(); ++i) elements_[i] = std::move(keyed[i].second);
    }
    // Takes out every element whose key is at most limit, least key first;
    // the others keep their order.
    std::vector<T> takeUpTo(int64_t limit, const Key& key) {
        std::vector<std::pair<int64_t, T>> taken;
        std::vector<T> kept;
        kept.reserve(elements_.size());
        for (T& element : elements_) {
            const int64_t value = key(element);
            if (value <= limit) {
                taken.emplace_back(value, std::move(element));
            } else {
                kept.push_back(std::move(element));
            }
        }
        elements_.swap(kept);
        std::stable_sort(taken.begin(), taken.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        std::vector<T> result;
        result.reserve(taken.size());
        for (auto& entry : taken) result.push_back(std::move(entry.second));
        return result;
    }
    // Removes the last element; nothing when empty.
    void pop() {
        if (!elements_.empty()) elements_.pop_back();
    }
    // The last element; only on a queue that is not empty.
    const T& top() const { return elements_.back(); }
    bool empty() const { return elements_.empty(); }
    size_t size() const { return elements_.size(); }
    void clear() { elements_.clear(); }
    // Removes the element at a position, keeping the order of the others.
    void erase(size_t position) { elements_.erase(elements_.begin() + static_cast<std::ptrdiff_t>(position)); }
    // In vector order: the one due last first.
    const std::vector<T>& elements() const { return elements_; }

private:
    std::vector<T> elements_;
};

}  // namespace Ulmaro
