#pragma once

#include <atomic>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "common/ProcessInstance.h"
#include "common/SmartPointer.h"
#include "cron/JobOperation.h"
#include "server/JobContext.h"

namespace Ulmaro {

class Protocol;

// The job executor: runs the operations of a job definition in order on the
// calling thread, through the built-in job functions, and stops at the first
// that fails; plus what the program launchers share. Only static members,
// all usable from any thread; a run's state lives in its own JobContext.
class ServerFunctions {
public:
    ServerFunctions() = delete;

    // Coded messages (module 3).
    static constexpr int32_t MSG_CONF_KEY = 14;
    static constexpr int32_t MSG_UNUSABLE = 15;
    static constexpr int32_t MSG_NOT_ACCEPTED = 31;
    static constexpr int32_t MSG_NO_FILE = 32;
    static constexpr int32_t MSG_STOP_FAILED = 52;
    static constexpr int32_t MSG_NO_MEMORY = 53;
    static constexpr int32_t MSG_LOCK_HELD = 62;
    static constexpr int32_t MSG_LITERAL_TARGET = 65;
    static constexpr int32_t MSG_NO_DEFINITION = 68;
    static constexpr int32_t MSG_UNDEFINED = 69;
    static constexpr int32_t MSG_UNEXPECTED = 81;
    static constexpr int32_t MSG_UNEXPECTED_CONTEXT = 82;

    // How deep "run" and "if" may nest on one thread.
    static constexpr int32_t kMaxNesting = 16;

    // Set on a restart request, cleared when a core starts: while it is set a
    // run that starts, and a launcher that checks it, does nothing and succeeds.
    static std::atomic<bool> jobStopRequested;

    // The thread function of "JobDef" jobs; its argument is a definition's
    // operation list (CronJob::operationsOf). 0 success, -1 failure. Never throws.
    static int32_t executeJob(void* operations);
    // The same for the cron's runs, except that a run that succeeded and
    // sent files returns ThreadSpec::kExitBusy, so that a job that repeats
    // while busy runs again.
    static int32_t executeScheduledJob(void* operations);
    // Runs a definition by name on the calling thread; -1 at once when there
    // is no cron or no such definition.
    static int32_t runJobByName(const std::string& name);
    static int32_t runOperations(JobContext& context);
    static bool checkOperations(const std::vector<JobOperation>* operations);
    // Start-up: clears the stop flag and sets both controller state words to 2.
    static void initialize();
    static void signalStop();
    // Registers the executor and the four built-in functions with the cron
    // ("DataLoader", "Archiver", "AssetInfoParser", "GenerateClassvarMapping");
    // called before the first cron is made.
    static void registerJobFunctions();

    // The built-in functions; true on success.
    static bool monopolize(JobContext& context);
    static bool getconf(JobContext& context);
    static bool runIf(JobContext& context);
    static bool run(JobContext& context);

    // The client-info store and the dist-file pull of the process (their
    // logic lives in ClientInfoStore and DistFilter).
    // Stores the facts of a hello; false (ERROR 77) for an unusable text.
    static bool addClientInfo(const std::string& peerHost, const std::string& peerAddress, const std::string& text,
                              std::string* helloHost = nullptr);
    // The answer to a pull after "PULL_BEG_ACK_"; 0.
    static int32_t distributeFiles(const std::string& peerText, Protocol* protocol);

    // What the launchers share.
    // The value of "Ulmaro.directories." + name; empty (after ERROR 14) when it cannot be read.
    static std::string getDirectory(const std::string& name);
    // ` -c "<conf directory>/<name>.conf"`, the path normalised.
    static std::string getConfArgument(const std::string& name);
    // Starts the program; empty when it could not be started.
    static SmartPointer<ProcessInstance> startProcess(const std::string& path, const std::string& arguments,
                                                      const std::string& baseName, const std::string& instanceName);
    // Waits until the child ends (true when its exit code is accepted) or the
    // calling thread is asked to stop (the child is stopped: true; a failed
    // stop: false). A thread ended by force returns at once and leaves the
    // child running.
    static bool waitForProcess(SmartPointer<ProcessInstance> process, const std::string& instanceName,
                               const std::string& fileName, const std::set<int32_t>& acceptedCodes);
    // Starts "ulmaro_" + name + ".exe" of the bin directory with its
    // configuration argument; empty when it could not be started.
    static SmartPointer<ProcessInstance> startProgram(const std::string& name, const std::string& displayName);

    // Whether a launcher must start nothing: the stop flag (when it checks
    // it) or a stop request to the calling thread.
    static bool launchesAreStopped(bool checksFlag = true);

    // Tests only: how deep the calling thread's runs nest now.
    static int32_t nestingDepth();

private:
    // Runs one operation; false when it failed or its code is not one of the executor's.
    static bool runOperation(JobContext& context, int32_t code);
    static bool runLauncher(JobContext& context, int32_t code, bool& known);
    // Ends a run before the operation at the index: debug 2, result 0.
    static int32_t endStoppedRun(const JobContext& context, int32_t firstNotRun);
    // "run" and "if": the named definition's run; ERROR 68 when it does not exist.
    static bool runDefinition(JobContext& context, const char* keyword, const std::string& name);
    // A definition's run; filesSent grows by the files its "sendfiles" delivered.
    static int32_t execute(void* operations, size_t& filesSent);
};

}  // namespace Ulmaro
