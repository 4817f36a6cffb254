#pragma once

#include <cstdint>
#include <string>

#include "common/ProcessInstance.h"
#include "common/SmartPointer.h"

// The launchers of the installation's sibling programs and batch files in
// its bin directory. Each returns 0 (success, or nothing to do while job
// launches are stopped) or -1, never throws, and may run on any thread:
// job threads, connection threads, the supervisor's.
namespace Ulmaro {

// Starts the file of the bin directory with the arguments and waits for it,
// accepting exit code 0 only. The argument is ignored.
int32_t execute(void* argument, const std::string& displayName, const std::string& fileName,
                const std::string& arguments);

// The generic launches; also the thread functions of the cron's built-ins
// "DataLoader", "Archiver" and "GenerateClassvarMapping". The argument is ignored.
int32_t executeDataLoader(void* argument);
int32_t executeArchiver(void* argument);
int32_t executeGenerateClassvarMapping(void* argument);
int32_t executeServerCleanup(void* argument);
int32_t executePeriodicreports(void* argument);
int32_t executeDoLoad(void* argument);
int32_t executeLicenseStatusConverter(void* argument);
int32_t executeRefreshWebGui(void* argument);
int32_t executeMapMaintainer(void* argument);
int32_t executeRemoteUpload(void* argument);

// Sibling programs waited for; "AssetInfoParser" is also a cron built-in.
int32_t executeDistServer(void* argument);
int32_t executeAssetInfoParser(void* argument);
int32_t executeJobScheduler(void* argument);
int32_t executeSysInfoCollector(void* argument);

// Sibling programs kept running under the process controller. A running
// attached process (one an earlier core left) is controlled instead of
// starting another; one that is not running is let go, never stopped.
int32_t executeScheduler(const SmartPointer<ProcessInstance>& attached);
// Not held back by the stop flag: the message central keeps running.
int32_t executeMessageCentral(const SmartPointer<ProcessInstance>& attached);

}  // namespace Ulmaro
