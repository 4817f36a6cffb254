#pragma once

#include <cstdint>

#include "common/SmartPointer.h"
#include "network/CrontabListing.h"
#include "network/GenericRequests.h"
#include "network/HandleSlot.h"
#include "network/Listener.h"
#include "network/ProtocolRegistry.h"

namespace Ulmaro {

class ConfReader;
class Cron;
class LoggerUnit;

// The process-wide home of the server's protocol side. It gathers, under the
// names its callers use, the registry of process-wide handles
// (ProtocolRegistry), the listener and its connection threads (Listener), the
// generic requests (GenericRequests) and the crontab listing
// (CrontabListing), and adds what ties them together: the one instance that
// fills the handles for a listener start, networking and the reset at the end
// of a core. All static members may be used from any thread.
class ProtocolHandler : public ProtocolRegistry, public Listener, public GenericRequests, public CrontabListing {
public:
    // How long terminateNetworking waits for the connections to end.
    static constexpr uint32_t kTerminateWaitMilliseconds = 3000;

    // Fills the cron and configuration-reader handles. Throws PR_MULTIPLE
    // while another instance exists and PR_MISSING_LOGGER without a protocol
    // logging handle; a failed construction leaves nothing behind.
    ProtocolHandler(const SmartPointer<Cron>& cron, const SmartPointer<ConfReader>& reader,
                    const SmartPointer<LoggerUnit>& logger);
    // For programs that run no cron (tests, benchmarks): the cron handle stays as it is.
    ProtocolHandler(const SmartPointer<ConfReader>& reader, const SmartPointer<LoggerUnit>& logger);
    virtual ~ProtocolHandler();
    ProtocolHandler(const ProtocolHandler&) = delete;
    ProtocolHandler& operator=(const ProtocolHandler&) = delete;

    // Starts the listener (the server's handler, or a test's).
    virtual void start() = 0;

    // Prepares the process for serving connections; always true here.
    static bool initNetworking();
    // Ends the live connections, then (with a logging handle) resets.
    static void terminateNetworking();
    // Clears the hooks and lets go of the cron, the configuration reader,
    // the handler's logging handle, the listener socket and, last, the
    // protocol logging handle.
    static void reset();

    // Reads "protocol.network.connection.disable-status-check".
    static void checkListenerStatus();
    static bool isStatusCheckDisabled();

private:
    // Checks, claims the instance, stores the cron (when given), the reader and the logging handle.
    ProtocolHandler(const SmartPointer<Cron>* cron, const SmartPointer<ConfReader>& reader,
                    const SmartPointer<LoggerUnit>& logger);

    static HandleSlot& handlerLoggerSlot();
};

}  // namespace Ulmaro
