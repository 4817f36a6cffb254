#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace Ulmaro {

// What the core supervisor needs of a server core. One core is created,
// started, watched and destroyed on the supervisor's thread; nothing here is
// called from another thread.
class SupervisedCore {
public:
    SupervisedCore() = default;
    // Shuts the core down completely: final transmission, threads, logging
    // and the instance lock. Also after a start-up that failed part-way.
    // Never throws.
    virtual ~SupervisedCore() = default;
    SupervisedCore(const SupervisedCore&) = delete;
    SupervisedCore& operator=(const SupervisedCore&) = delete;

    // The three start-up stages; throws when the core cannot run.
    virtual void startUp() = 0;
    // 0 while healthy; 1 when the core is to be destroyed and made anew.
    virtual int32_t monitor() = 0;
    // How many of the two watched threads (cron, listener) proved alive.
    virtual int32_t StatusCheck() = 0;
    // Logs the outcome of a status check; true when both were alive.
    virtual bool reportServerStatus(int32_t aliveCount) = 0;
    // Whether the cron thread has said it is alive since the last status check.
    virtual bool isCronAlive() = 0;
    // Makes the next monitor restart the network listener alone.
    virtual void requestListenerRestart() = 0;

    // Reads the configuration again and applies it, the port included.
    virtual void reload() {}
    // Whether a client asked for a reload since the last call (which clears it).
    virtual bool takeReloadRequest() { return false; }
    // One line for the service manager's status ("Listening on port 27070"); may be empty.
    virtual std::string statusText() { return ""; }
};

// Makes a new core (not started yet). firstCore is true for the first core
// of the process only. May throw.
using CoreFactory = std::function<std::unique_ptr<SupervisedCore>(bool firstCore)>;

}  // namespace Ulmaro
