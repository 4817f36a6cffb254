/*
 * Implements the single protocol handler instance and the process-wide networking steps around it.
 * The constructor checks that no other instance exists and that a protocol logging handle is set.
 * It then claims a process-wide flag by compare-and-swap and fills the cron, configuration-reader
 * and handler-logger slots, giving the claim back if any of that throws. The flag and the
 * status-check switch live in a heap object that is never freed. terminateNetworking stops the
 * connections and then calls reset, which empties the slots and releases the protocol logging
 * handle last, after its own debug line.
 */
#include "network/ProtocolHandler.h"

#include <atomic>

#include "common/Exception.h"
#include "common/ProtocolException.h"
#include "cron/Cron.h"
#include "logger/ConfReader.h"
#include "logger/LoggerUnit.h"
#include "network/ProtocolLog.h"
#include "network/SocketHandle.h"
#include "platform/Network.h"

namespace Ulmaro {

using ProtocolLog::debug;

namespace {

// Lives for the whole process: threads of a core that is gone may still look at it.
struct SharedState {
    std::atomic<bool> instance{false};
    std::atomic<bool> statusCheckDisabled{false};
};

SharedState& state() {
    // Allocated once and never deleted, so static destruction at process end cannot take it from
    // threads still running.
    static SharedState* shared = new SharedState();
    return *shared;
}

}  // namespace

HandleSlot& ProtocolHandler::handlerLoggerSlot() {
    static HandleSlot* slot = new HandleSlot("the handler logger");
    return *slot;
}

ProtocolHandler::ProtocolHandler(const SmartPointer<Cron>& cron, const SmartPointer<ConfReader>& reader,
                                 const SmartPointer<LoggerUnit>& logger)
    : ProtocolHandler(&cron, reader, logger) {}

ProtocolHandler::ProtocolHandler(const SmartPointer<ConfReader>& reader, const SmartPointer<LoggerUnit>& logger)
    : ProtocolHandler(nullptr, reader, logger) {}

ProtocolHandler::ProtocolHandler(const SmartPointer<Cron>* cron, const SmartPointer<ConfReader>& reader,
                                 const SmartPointer<LoggerUnit>& logger) {
    // Both checks before the flag, so a failure leaves nothing behind.
    if (state().instance.load()) ULMARO_THROW(ProtocolException, ProtocolException::PR_MULTIPLE, "");
    if (!hasLogger()) ULMARO_THROW(ProtocolException, ProtocolException::PR_MISSING_LOGGER, "");
    // Two constructors can both pass the load above; only one of them turns false into true here,
    // and the other throws PR_MULTIPLE.
    bool expected = false;
    if (!state().instance.compare_exchange_strong(expected, true)) {
        ULMARO_THROW(ProtocolException, ProtocolException::PR_MULTIPLE, "");
    }
    try {
        if (cron != nullptr) setCron(*cron);
        setConfReader(reader);
        handlerLoggerSlot().store(logger);
        // Runs after setConfReader, so it reads the reader just stored.
        checkListenerStatus();
    } catch (...) {
        // Gives the claim back before rethrowing, so a later construction is not refused with
        // PR_MULTIPLE.
        state().instance.store(false);
        throw;
    }
    debug(1, "ProtocolHandler: Created protocol handler.");
}

ProtocolHandler::~ProtocolHandler() {
    // Only the claim is given up; the handles stay in their slots until reset empties them.
    state().instance.store(false);
    try {
        debug(4, "ProtocolHandler: Destroyed instance.");
    } catch (...) {
        // A destructor has no one to tell.
    }
}

bool ProtocolHandler::initNetworking() {
    int error = 0;
    // A failure here is only logged: networking goes ahead with the current descriptor limit, and
    // the result is true either way.
    if (!Platform::prepareProcessForNetworking(error)) {
        debug(1, "ProtocolHandler: The limit of open descriptors could not be raised: " +
                     Platform::socketErrorDescription(error));
    }
    debug(1, "ProtocolHandler: Initialized networking.");
    return true;
}

void ProtocolHandler::terminateNetworking() {
    stopConnections(kTerminateWaitMilliseconds);
    // Without a protocol logging handle, reset is skipped altogether.
    if (!hasLogger()) return;
    debug(1, "ProtocolHandler: Terminated networking.");
    reset();
}

void ProtocolHandler::reset() {
    clearHooks();
    // The listener socket is taken out of its slot first, but this copy keeps it alive until the
    // cron, the reader and the handler logger have been released.
    SmartPointer<SocketHandle> listener = takeListenerSocket();
    releaseCron();
    releaseConfReader();
    handlerLoggerSlot().release();
    listener.release();
    debug(1, "ProtocolHandler: Reset.");
    // Last, so that the debug line above can still reach a logging handle.
    releaseLogger();
}

void ProtocolHandler::checkListenerStatus() {
    try {
        const SmartPointer<ConfReader> reader = findConfReader();
        bool disabled = false;
        // Only a successful read changes the switch. A missing reader or key leaves the value from
        // an earlier call in force.
        if (!reader.isNull() &&
            reader->getBool("protocol.network.connection.disable-status-check", disabled) == ConfReader::CONF_OK) {
            state().statusCheckDisabled.store(disabled);
        }
        if (state().statusCheckDisabled.load()) {
            debug(1, "ProtocolHandler::checkListenerStatus: Network listener status check will be disabled.");
        } else {
            debug(1, "ProtocolHandler::checkListenerStatus: Network listener status check is enabled. (default)");
        }
    } catch (Exception& e) {
        debug(1, "ProtocolHandler::checkListenerStatus: Failed to get value from path: Network listener status "
                 "check is enabled. (" + e.getFullText() + ")");
    }
}

bool ProtocolHandler::isStatusCheckDisabled() { return state().statusCheckDisabled.load(); }

}  // namespace Ulmaro
