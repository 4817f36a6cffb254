#pragma once

#include <cstdint>

namespace Ulmaro {

// What an ended run of a job left: its status (a JobInstance status) and its
// exit code (0 when it gave none).
struct InstanceResult {
    int32_t status = 0;
    int32_t exitCode = 0;
};

}  // namespace Ulmaro
