#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "common/SmartPointer.h"

namespace Ulmaro {

// One process-wide shared handle that threads may wait for. The handle sits
// in a box made where its class is complete, so the slot can hold and let go
// of a handle whose class it only declares.
//
// Waiting never lasts for ever: it ends with ProtocolException
// PR_MISSING_LOGGER once the slot has been released (until a handle is
// stored again), and when the calling worker thread is asked to stop.
class HandleSlot {
public:
    class Box {
    public:
        virtual ~Box() = default;
        // Set, and not destroyed early by one of its holders.
        virtual bool isValid() const = 0;
        virtual void* object() const = 0;
    };

    template <class T>
    class HandleBox : public Box {
    public:
        explicit HandleBox(const SmartPointer<T>& handle) : handle_(handle) {}
        bool isValid() const override { return !handle_.isNull(); }
        void* object() const override { return handle_.get(); }
        const SmartPointer<T>& handle() const { return handle_; }

    private:
        const SmartPointer<T> handle_;
    };

    // What a failed wait names in its exception ("the protocol logger").
    explicit HandleSlot(std::string what);
    HandleSlot(const HandleSlot&) = delete;
    HandleSlot& operator=(const HandleSlot&) = delete;

    // Replaces the handle with a copy of the given one (and opens a released slot).
    template <class T>
    void store(const SmartPointer<T>& handle) {
        storeBox(std::make_shared<HandleBox<T>>(handle));
    }
    // Copies of the handle, taken under the slot's lock. T must be the class
    // it was stored as.
    template <class T>
    SmartPointer<T> peek() const {
        return handleIn<T>(peekBox());
    }
    template <class T>
    SmartPointer<T> wait() const {
        return handleIn<T>(waitBox());
    }

    void storeBox(std::shared_ptr<const Box> box);
    // Lets go of the handle; waits end at once until a handle is stored again.
    void release();
    bool isValid() const;
    // The box when its handle is valid, else nullptr. Never waits.
    std::shared_ptr<const Box> peekBox() const;
    // Looks every 100 ms until the handle is valid, and returns its box.
    std::shared_ptr<const Box> waitBox() const;

private:
    template <class T>
    static SmartPointer<T> handleIn(const std::shared_ptr<const Box>& box) {
        if (!box) return SmartPointer<T>();
        return static_cast<const HandleBox<T>&>(*box).handle();
    }

    const std::string what_;
    mutable std::mutex mutex_;
    std::shared_ptr<const Box> box_;
    bool released_ = false;
};

}  // namespace Ulmaro
