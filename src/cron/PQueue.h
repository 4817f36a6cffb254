#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <iterator>
#include <utility>
#include <vector>

namespace Ulmaro {

// The cron's queue of active jobs: a vector kept in the order of a
// comparison, so that its last element comes first. The cron passes
// runsLater, giving the job due first at the end.
//
// Not safe for several threads: the cron's lock guards it.
template <class T>
class PQueue {
public:
    using Compare = std::function<bool(const T&, const T&)>;

    PQueue() = default;
    virtual ~PQueue() = default;
    PQueue(const PQueue&) = default;
    PQueue& operator=(const PQueue&) = default;

    // Inserts at the sorted place (after the equal ones), instead of sorting
    // the whole vector: the same order for a queue already sorted.
    void push(const T& element, const Compare& compare) {
        const auto place = std::upper_bound(elements_.begin(), elements_.end(), element, compare);
        elements_.insert(place, element);
    }
    // Puts several elements back in one pass over the queue rather than one
    // shift of the vector per element.
    void pushAll(std::vector<T> batch, const Compare& compare) {
        std::stable_sort(batch.begin(), batch.end(), compare);
        std::vector<T> merged;
        merged.reserve(elements_.size() + batch.size());
        std::merge(elements_.begin(), elements_.end(), batch.begin(), batch.end(), std::back_inserter(merged), compare);
        elements_.swap(merged);
    }
    // Re-establishes the order after next runs moved (reaping, retries).
    void sort(const Compare& compare) {
        if (!std::is_sorted(elements_.begin(), elements_.end(), compare)) {
            std::stable_sort(elements_.begin(), elements_.end(), compare);
        }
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
