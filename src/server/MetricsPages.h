#pragma once

#include <memory>
#include <string>
#include <vector>

namespace Ulmaro {

class Core;

// Puts one core's metrics endpoint to work as the settings in force say:
// the address of "metrics.listen" (by default beside the server's port),
// the pages "metrics.pages" names, and the gauge of the reserve in force. The pages hold the core without keeping it.
//
// Called on the supervisor's thread (the start, a reload); the endpoint
// takes its own lock.
class MetricsPages {
public:
    // ERROR NO_METRICS when the endpoint cannot serve, or a page is unknown.
    static void apply(const std::shared_ptr<Core>& core);

private:
    static void applyPages(const std::shared_ptr<Core>& core, const std::vector<std::string>& names);
};

}  // namespace Ulmaro
