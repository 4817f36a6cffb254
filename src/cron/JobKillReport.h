#pragma once

#include <cstdint>
#include <string>

namespace Ulmaro {

// One run stopped on request or past its deadline: the job's name, the stop
// result (1 stopped or ended by force, 0 not running; the cron's messages
// call it the exit code) and the run's status after the stop (13 ended
// within the grace, 12 abandoned).
struct JobKillReport {
    std::string jobName;
    int32_t stopResult = 0;
    int32_t status = 0;
};

}  // namespace Ulmaro
