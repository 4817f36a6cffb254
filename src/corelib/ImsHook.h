#pragma once

#include <cstdint>

#include "corelib/ImsMessageType.h"

namespace UlmaroCorelib {

class ImsParticipant;

// One registered hook of the bus. A plain value kept under the bus lock.
struct ImsHook {
    ImsParticipant* agent = nullptr;
    ImsMessageType key;
    // Removed after a broadcast that was handled.
    bool once = false;
    // The table (0, 1 or 2) that lists the hook's id.
    int32_t table = 2;
};

}  // namespace UlmaroCorelib
