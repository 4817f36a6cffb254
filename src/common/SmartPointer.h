#pragma once

#include <atomic>
#include <cstdint>

namespace Ulmaro {

// Owning handle with a shared count. One holder may destroy the object early
// (destroyObject); every other handle then reads as empty, and the count cell
// lives on until the last of them lets go. The count is positive while the
// object lives and the negative number of remaining handles once it is gone.
template <class T>
class SmartPointer {
public:
    SmartPointer() = default;

    explicit SmartPointer(T* object) {
        if (object != nullptr) {
            pointer_ = object;
            count_ = new std::atomic<int32_t>(1);
        }
    }

    SmartPointer(const SmartPointer& other) { share(other.pointer_, other.count_); }

    // A handle of a derived class converts to a handle of its base, sharing the cell.
    template <class U>
    SmartPointer(const SmartPointer<U>& other) {  // NOLINT(google-explicit-constructor)
        share(other.pointer_, other.count_);
    }

    SmartPointer& operator=(const SmartPointer& other) {
        if (this == &other) return *this;
        // Take the new share before giving up the old one: the old object may own `other`.
        SmartPointer copy(other);
        swapWith(copy);
        return *this;
    }

    virtual ~SmartPointer() { releaseReference(); }

    virtual bool isNull() const {
        if (count_ != nullptr && count_->load(std::memory_order_acquire) < 1) return true;
        return pointer_ == nullptr;
    }

    virtual void release() { releaseReference(); }

    virtual void destroyObject() {
        std::atomic<int32_t>* cell = count_;
        T* object = pointer_;
        pointer_ = nullptr;
        count_ = nullptr;
        if (cell == nullptr || object == nullptr) return;
        int32_t n = cell->load(std::memory_order_acquire);
        for (;;) {
            if (n == 1) {
                if (cell->compare_exchange_weak(n, 0, std::memory_order_acq_rel)) {
                    deleteQuietly(object);
                    delete cell;
                    return;
                }
            } else if (n > 1) {
                // Orphan the other holders before the object goes away, so no copy
                // made in between sees a live count.
                if (cell->compare_exchange_weak(n, 1 - n, std::memory_order_acq_rel)) {
                    deleteQuietly(object);
                    return;
                }
            } else {
                if (cell->compare_exchange_weak(n, n + 1, std::memory_order_acq_rel)) {
                    if (n + 1 == 0) delete cell;
                    return;
                }
            }
        }
    }

    virtual bool isSameObject(const SmartPointer& other) const { return pointer_ == other.pointer_; }

    void releaseReference() {
        std::atomic<int32_t>* cell = count_;
        T* object = pointer_;
        if (cell == nullptr || object == nullptr) return;
        pointer_ = nullptr;
        count_ = nullptr;
        int32_t n = cell->load(std::memory_order_acquire);
        for (;;) {
            const int32_t next = n < 0 ? n + 1 : n - 1;
            if (cell->compare_exchange_weak(n, next, std::memory_order_acq_rel)) {
                if (next == 0) {
                    if (n > 0) deleteQuietly(object);
                    delete cell;
                }
                return;
            }
        }
    }

    // An orphaned handle gives null rather than the dead object.
    T* get() const { return isNull() ? nullptr : pointer_; }
    T* operator->() const { return get(); }
    T& operator*() const { return *get(); }

    // The count as it stands; 0 for an empty handle. For diagnostics and tests.
    int32_t getCount() const { return count_ == nullptr ? 0 : count_->load(std::memory_order_acquire); }

private:
    template <class U>
    friend class SmartPointer;

    void share(T* object, std::atomic<int32_t>* cell) {
        if (object == nullptr || cell == nullptr) return;
        int32_t n = cell->load(std::memory_order_acquire);
        for (;;) {
            const int32_t next = n < 0 ? n - 1 : n + 1;
            if (cell->compare_exchange_weak(n, next, std::memory_order_acq_rel)) break;
        }
        pointer_ = object;
        count_ = cell;
    }

    void swapWith(SmartPointer& other) {
        T* p = pointer_;
        pointer_ = other.pointer_;
        other.pointer_ = p;
        std::atomic<int32_t>* c = count_;
        count_ = other.count_;
        other.count_ = c;
    }

    static void deleteQuietly(T* object) {
        try {
            delete object;
        } catch (...) {
            // A throwing destructor must not leave the release.
        }
    }

    T* pointer_ = nullptr;
    std::atomic<int32_t>* count_ = nullptr;
};

}  // namespace Ulmaro
