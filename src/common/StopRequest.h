#pragma once

#include <cstdint>

namespace Ulmaro {

// Stop messages a worker thread can find waiting for it.
enum StopMessage : int32_t {
    STOP_NONE = 0,
    STOP_DESTROY = 2,
    STOP_CLOSE = 16,
    STOP_QUIT = 18,
    // Not a window message: a forced end at a core rebuild. A program that
    // the next core re-attaches through its "JOB_" record runs on.
    STOP_HAND_OVER = 0x8000,
};

// Asked by a worker thread about itself: whether it has been asked to stop.
// Once true it stays true. False on threads not started by a ThreadInstance.
bool isStopRequested();

// Asked by a worker thread about itself: whether it was ended by force (its
// owner gave up on it or let it go without a stop) rather than asked to
// stop. Set before the stop message, so it can be asked once
// isStopRequested is true. False on threads not started by a ThreadInstance.
bool isTerminationRequested();

// The stop message waiting for the calling worker thread, STOP_NONE when
// there is none.
int32_t currentStopMessage();

}  // namespace Ulmaro
