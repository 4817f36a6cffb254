#pragma once

#include <cstdint>
#include <string>

namespace Ulmaro {

// The crontab listing that clients ask for, and the start of a job by its
// place in it. Both read the cron through the protocol side's registry.
// Callers reach them as ProtocolHandler's. May be used from any thread.
class CrontabListing {
public:
    // The listing: the active jobs numbered as runJobByNumber counts them,
    // the special ones, and (when configured) the inactive and removed ones.
    static std::string getCronTab();
    // Starts the active job at that place of the listing: true when started,
    // false when there is none; throws PR_CANNOT_RUN when the cron refuses it.
    static bool runJobByNumber(uint32_t index);

protected:
    CrontabListing() = default;
    ~CrontabListing() = default;
};

}  // namespace Ulmaro
