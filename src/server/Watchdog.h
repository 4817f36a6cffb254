#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace Ulmaro {

class Core;

// Tells the supervisor whether one server core is healthy: once a cycle
// whether its threads run and whether a client asked for a restart
// (monitor), and now and then whether the cron and the listener still answer
// (StatusCheck). Restarts the listener alone when the supervisor asks for it.
//
// Called on the supervisor's thread only, except requestListenerRestart and
// isListenerRestartRequested, which any thread may call. Every wait goes
// through sleepMilliseconds, so a test's clock decides how long it lasts.
class Watchdog {
public:
    // What the watchdog watches of the server that owns it.
    struct Watched {
        // Whether every port served has its listener thread running.
        std::function<bool()> listenersRunning;
        std::function<bool()> cronRunning;
        std::function<bool()> writerRunning;
        // Stops the listener threads and starts them again on the ports served.
        std::function<void()> restartListener;
        // The port the status check connects to ("protocol.network.server-port").
        std::function<uint16_t()> checkedPort;
    };

    // The listener's tries are apart by these pauses; then up to kAliveWaits waits.
    static constexpr uint32_t kSecondTryPauseMs = 500;
    static constexpr uint32_t kThirdTryPauseMs = 5000;
    static constexpr uint32_t kAliveWaitMs = 1000;
    static constexpr int32_t kAliveWaits = 40;
    static constexpr char kStatusCheckFailedText[] = "error status check failed after 3 trials";

    Watchdog(std::shared_ptr<Core> core, Watched watched);

    // 0 while healthy; 1 when the core is to be destroyed and made anew
    // (NOTICE REBUILD, and giveUpReason says why). A listener restart asked
    // for is done here.
    int32_t monitor();
    // How many of the two watched threads (cron, listener) proved alive.
    int32_t StatusCheck();
    // Logs the outcome of a status check; true when both were alive.
    bool reportServerStatus(int32_t aliveCount);
    // Whether the cron thread has said it is alive since the last status check.
    bool isCronAlive() const;
    // Makes the next monitor restart the network listener alone.
    void requestListenerRestart() { listenerRestartRequested_.store(true); }
    bool isListenerRestartRequested() const { return listenerRestartRequested_.load(); }
    // Why this core was given up; empty while it is healthy.
    const std::string& giveUpReason() const { return giveUpReason_; }

private:
    void debug(int32_t level, const std::string& text) const;

    const std::shared_ptr<Core> core_;
    const Watched watched_;
    std::atomic<bool> listenerRestartRequested_{false};
    std::string giveUpReason_;
};

}  // namespace Ulmaro
