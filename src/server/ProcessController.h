#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "common/ProcessInstance.h"
#include "common/SmartPointer.h"

// Keeps a long-running sibling program alive on its job thread: polls it
// every 500 ms, restarts it when it ends with an unexpected code (giving up
// after three quick failures in a row) or when its hang file shows it hangs,
// and stops it when the job thread is asked to stop or ended by force. Only
// a thread handed over at a core rebuild (STOP_HAND_OVER) leaves the program
// running, for the next core to re-attach.
namespace Ulmaro {

class Core;
class JobLog;

// Results of processController.
constexpr int32_t kControlNormalEnd = 0;
constexpr int32_t kControlNoProcess = 2;
constexpr int32_t kControlStopped = 3;
constexpr int32_t kControlStopFailed = 4;
constexpr int32_t kControlGaveUp = 5;
constexpr int32_t kControlRestartFailed = 6;

// processController with the no-restart codes {2, 20, 21} and the normal end
// codes {0, 10}: 0 for results 0 and 3, else -1. The state word is the
// core's (0 controlling, 1 asked to stop, 2 returned).
int32_t controlProcess(const Core& core, SmartPointer<ProcessInstance> process, std::atomic<int32_t>& stateWord,
                       const std::string& fileName);
// Controls the process ("ulmaro_<name>.exe" names the file) until it ends for
// good; lets go of it on return. An empty set is not searched.
int32_t processController(const Core& core, SmartPointer<ProcessInstance> process, std::atomic<int32_t>& stateWord,
                          const std::vector<int32_t>& noRestartCodes, const std::vector<int32_t>& normalEndCodes,
                          const std::string& fileName);
// The hang rule: the hang file was last written before the last check.
// Times in seconds since 1970.
bool isProcessHanging(const JobLog& log, const std::string& hangFile, int64_t now, int64_t lastCheck);
// Stops the process and starts it again (afresh when it has no command line,
// as its launcher would); lastRestart becomes now. False when that failed.
bool restartHangingProcess(const Core& core, SmartPointer<ProcessInstance>& process, int64_t& lastRestart,
                           const std::string& instanceName, const std::string& fileName);

// The core's "Ulmaro.directories.temp"; empty when it cannot be read.
std::string controllerTemporaryDirectory(const Core& core);

}  // namespace Ulmaro
