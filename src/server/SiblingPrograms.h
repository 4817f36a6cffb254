#pragma once

#include <cstdint>
#include <set>
#include <string>

#include "common/ProcessInstance.h"
#include "common/SmartPointer.h"

namespace Ulmaro {

class Core;

// What the launchers of the installation's sibling programs share: the
// configured directories, the configuration argument, starting a program
// and waiting for it, and whether launches are stopped; for the core they
// run for, whose log and configuration they use. Stateless; safe from any
// thread.
class SiblingPrograms {
public:
    SiblingPrograms() = delete;

    // The value of "Ulmaro.directories." + name; empty (after ERROR CONF_KEY) when it cannot be read.
    static std::string getDirectory(const Core& core, const std::string& name);
    // ` -c "<conf directory>/<name>.conf"`, the path normalised.
    static std::string getConfArgument(const Core& core, const std::string& name);
    // Starts the program; empty when it could not be started.
    static SmartPointer<ProcessInstance> startProcess(const Core& core, const std::string& path,
                                                      const std::string& arguments, const std::string& baseName,
                                                      const std::string& instanceName);
    // Waits until the child ends (true when its exit code is accepted) or the
    // calling thread is asked to stop (the child is stopped: true; a failed
    // stop: false). A thread ended by force returns at once and leaves the
    // child running.
    static bool waitForProcess(const Core& core, SmartPointer<ProcessInstance> process,
                               const std::string& instanceName, const std::string& fileName,
                               const std::set<int32_t>& acceptedCodes);
    // Starts "ulmaro_" + name + ".exe" of the bin directory with its
    // configuration argument; empty when it could not be started.
    static SmartPointer<ProcessInstance> startProgram(const Core& core, const std::string& name,
                                                      const std::string& displayName);
    // Whether a launcher must start nothing: the core's stop of job launches
    // (when it checks it) or a stop request to the calling thread.
    static bool launchesAreStopped(const Core& core, bool checksFlag = true);
};

}  // namespace Ulmaro
