#pragma once

#include <cstdint>
#include <string>

namespace Ulmaro {

class Cron;
class ProtocolLog;

// The crontab listing that clients ask for, and the start of a job by its
// place in it, over the cron they are given. Stateless; may be used from any
// thread.
class CrontabListing {
public:
    CrontabListing() = delete;

    // The listing: the active jobs numbered as runJobByNumber counts them,
    // the special ones, and (when asked) the inactive and removed ones. No
    // cron lists no jobs.
    static std::string getCronTab(Cron* cron, bool showInactive, bool showRemoved);
    // Starts the active job at that place of the listing: true when started,
    // false when there is none; throws PR_CANNOT_RUN (after ERROR JOB_NOT_STARTED) when
    // the cron refuses it.
    static bool runJobByNumber(Cron& cron, uint32_t index, const ProtocolLog& log);
};

}  // namespace Ulmaro
