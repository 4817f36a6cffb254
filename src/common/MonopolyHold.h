#pragma once

#include "common/Monopoly.h"

namespace Ulmaro {

// Takes one level of a Monopoly for a scope and gives it back on every way
// out, when it was taken.
class MonopolyHold {
public:
    explicit MonopolyHold(Monopoly& lock) : lock_(lock), held_(lock.enforce()) {}
    ~MonopolyHold() {
        if (held_) lock_.relax();
    }
    MonopolyHold(const MonopolyHold&) = delete;
    MonopolyHold& operator=(const MonopolyHold&) = delete;

    bool isHeld() const { return held_; }

private:
    Monopoly& lock_;
    const bool held_;
};

}  // namespace Ulmaro
