#pragma once

#include "common/ComparisonPointer.h"
#include "common/SmartPointer.h"

namespace Ulmaro {

// An owning handle that is also ordered by its pointee; the element of the
// cron's ordered job queue. Both parts always point at the same object.
template <class T>
class SmartComparisonPointer : public SmartPointer<T>, public ComparisonPointer<T> {
public:
    SmartComparisonPointer() = default;
    explicit SmartComparisonPointer(T* object) : SmartPointer<T>(object), ComparisonPointer<T>(object) {}
    explicit SmartComparisonPointer(const SmartPointer<T>& handle)
        : SmartPointer<T>(handle), ComparisonPointer<T>(handle.get()) {}
    SmartComparisonPointer(const SmartComparisonPointer& other)
        : SmartPointer<T>(other), ComparisonPointer<T>(other) {}

    SmartComparisonPointer& operator=(const SmartComparisonPointer& other) {
        if (this == &other) return *this;
        SmartPointer<T>::operator=(other);
        ComparisonPointer<T>::assign(other);
        return *this;
    }

    ~SmartComparisonPointer() override = default;

    // An orphaned entry reads as empty, like any other orphaned handle.
    bool isNull() const override { return SmartPointer<T>::isNull(); }

    void release() override {
        ComparisonPointer<T>::set(nullptr);
        SmartPointer<T>::release();
    }

    void clear() override { release(); }

    void destroyObject() override {
        SmartPointer<T>::destroyObject();
        ComparisonPointer<T>::set(nullptr);
    }

    bool isSamePointer(const SmartComparisonPointer& other) const {
        return ComparisonPointer<T>::rawPointer() == other.ComparisonPointer<T>::rawPointer();
    }

    using SmartPointer<T>::isSameObject;
    using ComparisonPointer<T>::isSameObject;

    T* get() const override { return SmartPointer<T>::get(); }
    T* operator->() const override { return SmartPointer<T>::get(); }
    T& operator*() const override { return *SmartPointer<T>::get(); }
    T* getPointer() const override { return SmartPointer<T>::get(); }
};

}  // namespace Ulmaro
