#pragma once

#include <cstdint>
#include <string>

#include "common/ProcessInstance.h"
#include "common/SmartPointer.h"

// The launchers of the installation's sibling programs and batch files in
// its bin directory, for the core they run for. Each returns 0 (success, or
// nothing to do while job launches are stopped) or -1, never throws, and may
// run on any thread: job threads, connection threads, the supervisor's.
namespace Ulmaro {

class Core;

// Starts the file of the bin directory with the arguments and waits for it,
// accepting exit code 0 only.
int32_t execute(Core& core, const std::string& displayName, const std::string& fileName,
                const std::string& arguments);

// The generic launches; also the thread functions of the cron's built-ins
// "DataLoader", "Archiver" and "GenerateClassvarMapping".
int32_t executeDataLoader(Core& core);
int32_t executeArchiver(Core& core);
int32_t executeGenerateClassvarMapping(Core& core);
int32_t executeServerCleanup(Core& core);
int32_t executePeriodicreports(Core& core);
int32_t executeDoLoad(Core& core);
int32_t executeLicenseStatusConverter(Core& core);
int32_t executeRefreshWebGui(Core& core);
int32_t executeMapMaintainer(Core& core);
int32_t executeRemoteUpload(Core& core);

// Sibling programs waited for; "AssetInfoParser" is also a cron built-in.
int32_t executeDistServer(Core& core);
int32_t executeAssetInfoParser(Core& core);
int32_t executeJobScheduler(Core& core);
int32_t executeSysInfoCollector(Core& core);

// Sibling programs kept running under the process controller. A running
// attached process (one an earlier core left) is controlled instead of
// starting another; one that is not running is let go, never stopped.
int32_t executeScheduler(Core& core, const SmartPointer<ProcessInstance>& attached);
// Not held back by the stop flag: the message central keeps running.
int32_t executeMessageCentral(Core& core, const SmartPointer<ProcessInstance>& attached);

}  // namespace Ulmaro
