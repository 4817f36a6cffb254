/*
 * Checks the health of the server's threads for a supervising loop. monitor returns 1 when the
 * server must be rebuilt: a watched listener, cron loop or writer has stopped, or a restart was
 * requested. In that case it stores giveUpReason_ and logs a REBUILD notice; otherwise it handles
 * a pending listener restart and returns 0. StatusCheck clears the alive marks of the cron loop
 * and the listener, probes the listener port up to three times, then waits for both threads to
 * mark themselves alive again and returns how many did (0 to 2). reportServerStatus turns that
 * count into pass or fail.
 */
#include "server/Watchdog.h"

#include <utility>

#include "common/ProtocolException.h"
#include "common/SmartPointer.h"
#include "common/Sleep.h"
#include "cron/Cron.h"
#include "logger/LoggerUnit.h"
#include "logger/ParamStream.h"
#include "logger/ServerMessages.h"
#include "network/Listener.h"
#include "server/Core.h"
#include "server/ServerFunctions.h"

namespace Ulmaro {

Watchdog::Watchdog(std::shared_ptr<Core> core, Watched watched) : core_(std::move(core)), watched_(std::move(watched)) {}

void Watchdog::debug(int32_t level, const std::string& text) const {
    const SmartPointer<LoggerUnit> unit = core_->serverUnit();
    // Without a server unit, nothing is logged.
    if (!unit.isNull()) unit->debug(level, text);
}

int32_t Watchdog::monitor() {
    // This is the shared exit: it stores the reason for the caller, logs REBUILD and the debug
    // text, and returns 1.
    const auto giveUp = [this](const char* reason, const std::string& text) {
        giveUpReason_ = reason;
        const SmartPointer<LoggerUnit> unit = core_->serverUnit();
        if (!unit.isNull()) unit->notice(ServerMessages::REBUILD);
        debug(1, text);
        return 1;
    };
    // The checks run in this order, and the first failure alone decides the reason.
    if (!watched_.listenersRunning()) {
        return giveUp("the listener has died", "The listener has died.");
    }
    if (!watched_.cronRunning()) {
        return giveUp("the main cron loop has died", "The main cron loop has died.");
    }
    if (!watched_.writerRunning()) {
        return giveUp("the client-info writer has died", "The client-info writer has died.");
    }
    if (core_->isRestartRequested()) {
        // The server is signalled to stop before the rebuild result is returned.
        ServerFunctions::signalStop(*core_);
        return giveUp("a client asked for a restart", "Was signaled to restart.");
    }
    // A listener restart is handled here without a rebuild; the flag is cleared after
    // restartListener returns, and the call still returns 0.
    if (listenerRestartRequested_.load()) {
        debug(1, "Was signaled to restart the listener thread.");
        watched_.restartListener();
        listenerRestartRequested_.store(false);
    }
    return 0;
}

int32_t Watchdog::StatusCheck() {
    const SmartPointer<Cron> cron = core_->cron();
    // The marks are cleared first, so only a mark made after this point counts in the wait below.
    if (!cron.isNull()) cron->clearAlive();
    core_->clearListenerAlive();
    debug(2, "StatusCheck: Performing status check...");
    if (core_->protocolSettings()->statusCheckDisabled) {
        debug(1, "StatusCheck: The check of the network listener is disabled; it is skipped.");
        // With the check disabled, the listener is marked alive here so that it still counts.
        core_->markListenerAlive();
    } else {
        // The first two failures pause kSecondTryPauseMs and then kThirdTryPauseMs before
        // retrying; the third failure warns and stops, and the alive wait below still runs.
        const uint32_t pauses[] = {kSecondTryPauseMs, kThirdTryPauseMs};
        for (int32_t attempt = 0;; ++attempt) {
            try {
                core_->listener()->checkListener(watched_.checkedPort());
                break;
            } catch (const ProtocolException&) {
                if (attempt == 2) {
                    const SmartPointer<LoggerUnit> unit = core_->serverUnit();
                    if (!unit.isNull()) {
                        ParamStream params;
                        params.appendString(kStatusCheckFailedText);
                        unit->warning(ServerMessages::STATUS_CHECK_FAILED, params);
                    }
                    debug(1, kStatusCheckFailedText);
                    break;
                }
                sleepMilliseconds(pauses[attempt]);
            }
        }
    }
    bool cronSeen = false;
    bool listenerSeen = false;
    int32_t count = 0;
    // Polls every kAliveWaitMs, at most kAliveWaits times, and stops early once both threads are
    // seen; each thread is counted once.
    for (int32_t waits = 0; count < 2 && waits < kAliveWaits; ++waits) {
        sleepMilliseconds(kAliveWaitMs);
        if (!cronSeen && isCronAlive()) {
            cronSeen = true;
            ++count;
        }
        if (!listenerSeen && core_->isListenerAlive()) {
            listenerSeen = true;
            ++count;
        }
    }
    if (cronSeen) {
        debug(3, "StatusCheck: The Cron thread is functioning properly.");
    } else {
        debug(1, "StatusCheck: The Cron thread is not functioning properly.");
    }
    if (listenerSeen) {
        debug(3, "StatusCheck: The Network Listener thread is functioning properly.");
    } else {
        debug(1, "StatusCheck: The Network Listener thread is not functioning properly.");
    }
    return count;
}

bool Watchdog::reportServerStatus(int32_t aliveCount) {
    // Only 2 passes; for example, a count of 1 (cron alive, listener not) fails and records the
    // reason.
    const bool ok = aliveCount == 2;
    debug(2, ok ? "Server status: OK." : "Server status: FAIL.");
    if (!ok) giveUpReason_ = "the status check failed";
    return ok;
}

bool Watchdog::isCronAlive() const {
    const SmartPointer<Cron> cron = core_->cron();
    // A null cron counts as not alive.
    return !cron.isNull() && cron->isAlive();
}

}  // namespace Ulmaro
