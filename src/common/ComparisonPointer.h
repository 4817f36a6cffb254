/*
 * Wraps a raw pointer it never frees and orders objects by the pointee's compare member and
 * relational operators, so T must provide both. Dereferencing and every comparison go through the
 * virtual get(), which lets a subclass change what the pointer yields. isNull, isSameObject and
 * assign use the stored pointer directly. rawPointer gives subclasses that stored value without
 * the indirection.
 */
#pragma once

namespace Ulmaro {

// Non-owning pointer that orders objects by the pointee's own compare and
// relational operations.
template <class T>
class ComparisonPointer {
public:
    ComparisonPointer() = default;
    explicit ComparisonPointer(T* object) : pointer_(object) {}
    ComparisonPointer(const ComparisonPointer&) = default;
    ComparisonPointer& operator=(const ComparisonPointer&) = default;
    virtual ~ComparisonPointer() = default;

    virtual T* get() const { return pointer_; }
    virtual T* operator->() const { return get(); }
    virtual T& operator*() const { return *get(); }
    virtual T* getPointer() const { return get(); }

    // Returns *this so that calls can be chained.
    virtual ComparisonPointer& set(T* object) {
        pointer_ = object;
        return *this;
    }
    virtual void assign(const ComparisonPointer& other) { pointer_ = other.pointer_; }
    virtual bool isNull() const { return pointer_ == nullptr; }
    virtual void clear() { pointer_ = nullptr; }
    // Compares addresses, not values: pointers to two equal but distinct objects differ here, yet
    // isEqual holds for them.
    virtual bool isSameObject(const ComparisonPointer& other) const { return pointer_ == other.pointer_; }

    // -1, 0 or 1 from the pointee's compare. Goes through get(), so an owning
    // subclass never compares an object that is already gone.
    virtual int compare(const ComparisonPointer& other) const { return get()->compare(*other.get()); }
    // Both sides are dereferenced through get() with no null check, so neither may be null.
    virtual bool isLess(const ComparisonPointer& other) const { return *get() < *other.get(); }
    virtual bool isLessOrEqual(const ComparisonPointer& other) const { return *get() <= *other.get(); }
    virtual bool isGreater(const ComparisonPointer& other) const { return *get() > *other.get(); }
    virtual bool isGreaterOrEqual(const ComparisonPointer& other) const { return *get() >= *other.get(); }
    virtual bool isEqual(const ComparisonPointer& other) const { return *get() == *other.get(); }
    virtual bool isNotEqual(const ComparisonPointer& other) const { return *get() != *other.get(); }

protected:
    T* rawPointer() const { return pointer_; }

private:
    T* pointer_ = nullptr;
};

}  // namespace Ulmaro
