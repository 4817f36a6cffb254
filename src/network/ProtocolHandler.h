#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/SmartPointer.h"
#include "common/ThreadInstance.h"
#include "network/HandleSlot.h"
#include "network/HandlerMap.h"

namespace Ulmaro {

class ConfReader;
class ConnectionRegistry;
class Cron;
class LoggerUnit;
class Protocol;
class SocketHandle;

// The protocol side's registry of process-wide objects: the protocol logging
// handle (module 3), the cron and the configuration reader, reached from
// sockets, conversations, handlers and job functions without being passed in.
//
// The raw accessors wait in 100 ms steps until their handle is set, as
// callers expect; the handle accessors wait the same way and return a copy
// that keeps the object alive while it is used (for code that may run while
// a core shuts down). No wait lasts for ever: once a handle has been released
// (until it is set again), and on a worker thread asked to stop, a wait ends
// with ProtocolException PR_MISSING_LOGGER.
//
// Beside the registry it is the home of the listener: at most one instance
// exists at a time (the server's handler, made for a listener start), while
// everything else is process-wide and static: the handler table, the
// listener socket, the connection threads and the hooks through which the
// generic requests reach the server. All static members may be used from
// any thread.
class ProtocolHandler {
public:
    // How often the listener tries to bind its port, and the pause between tries.
    static constexpr int32_t kDefaultBindAttempts = 5;
    static constexpr uint32_t kBindPauseMilliseconds = 5000;
    // The longest wait for a connection before the listener looks at its stop flag.
    static constexpr uint32_t kAcceptPollMilliseconds = 100;
    // Pauses after a failed accept: of one connection, and for a shortage of descriptors or memory.
    static constexpr uint32_t kAcceptRetryMilliseconds = 100;
    static constexpr uint32_t kShortageRetryMilliseconds = 500;
    // A silent peer's receive fails after this ("protocol.network.connection.idle-timeout").
    static constexpr int32_t kDefaultIdleTimeoutSeconds = 600;
    // How long terminateNetworking waits for the connections to end.
    static constexpr uint32_t kTerminateWaitMilliseconds = 3000;

    using ReconfigureHook = std::function<bool(int32_t flags)>;
    using RestartHook = std::function<void()>;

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

    // Takes the bound, listening socket over as the listener socket and
    // returns a handle to it for the listener thread.
    static SmartPointer<SocketHandle> registerListener(SocketHandle* socket);
    static void closeListener();
    // The port the listener socket is bound to; 0 without one.
    static uint16_t getListenerPort();

    // Reads "protocol.network.connection.disable-status-check".
    static void checkListenerStatus();
    static bool isStatusCheckDisabled();
    // Connects to the own port and sends "STATUS_CHECK_". Throws PR_SEND when
    // nothing can be reached.
    static void checkListener();

    // The table every connection dispatches through: set once, before the
    // listener starts, and only read afterwards.
    static void setHandlerMap(HandlerMap handlers);
    static std::shared_ptr<const HandlerMap> getHandlerMap();

    // The listener thread (argument: a heap cell holding the port, freed by
    // the thread) and a connection thread (a heap cell holding the accepted
    // SocketHandle pointer). Both never throw.
    static int32_t listenForConnections(void* portCell);
    static int32_t handleConnection(void* socketCell);
    // A listener thread on the port (0: one the system chooses), started.
    static SmartPointer<ThreadInstance> startListener(uint16_t port);

    // The threads started on the protocol side; the client-info writer
    // joins them.
    static void addConnectionThread(const SmartPointer<ThreadInstance>& thread);
    static ConnectionRegistry& connectionThreads();
    // The number the last connection took (0 before the first).
    static uint32_t connectionCounter();
    // Shuts every live connection down and waits, one deadline for all,
    // until their threads let go of them. Returns how many are left.
    static size_t stopConnections(uint32_t timeoutMilliseconds);

    // The server, reached only through the hooks it installs (reset clears them).
    static void setReconfigureHook(ReconfigureHook hook);
    static void setRestartHook(RestartHook hook);

    // Sends a reply tag. A failure gives ERROR 44 (tag, peer) and a debug
    // line, and is thrown on when throwOn, else swallowed (false).
    static bool acknowledge(Protocol* protocol, const char* reply, const char* peer, bool throwOn);

    // The generic requests: each answers and ends the conversation (false).
    static bool handlePing(Protocol* protocol, const char* tag, const char* peer);
    static bool handleVersionRequest(Protocol* protocol, const char* tag, const char* peer);
    static bool handleDateRequest(Protocol* protocol, const char* tag, const char* peer);
    static bool handleCronTabRequest(Protocol* protocol, const char* tag, const char* peer);
    static bool handleReconfigureRequest(Protocol* protocol, const char* tag, const char* peer);
    // Reads the job's index and answers "CMD_ST_NR_ACK" or, for an index out
    // of range, "CMD_ST_NR_NAC"; the conversation ends either way (after a
    // refusal by throwing PR_INVALID_JOB_NO).
    static bool handleStartJobRequest(Protocol* protocol, const char* tag, const char* peer);
    static bool handleRestartRequest(Protocol* protocol, const char* tag, const char* peer);
    // The crontab listing: the active jobs numbered as runJobByNumber counts
    // them, the special ones, and (when configured) the inactive and removed ones.
    static std::string getCronTab();
    // Starts the active job at that place of the listing: true when started,
    // false when there is none; throws PR_CANNOT_RUN when the cron refuses it.
    static bool runJobByNumber(uint32_t index);
    // The installed version: "InstallVersion", else the "version" file of
    // the configuration directory, else "UNKNOWN".
    static std::string getInstallVersion();
    // The text of the date request.
    static std::string getDateText();

    static void setLogger(const SmartPointer<LoggerUnit>& logger);
    // Never waits.
    static bool hasLogger();
    static LoggerUnit* getLogger();
    static SmartPointer<LoggerUnit> getLoggerHandle();
    // The handle when set, else an empty one; never waits.
    static SmartPointer<LoggerUnit> findLogger();

    static void setConfReader(const SmartPointer<ConfReader>& reader);
    static ConfReader* getConfReader();
    static SmartPointer<ConfReader> getConfReaderHandle();
    static SmartPointer<ConfReader> findConfReader();

    // Callers of the handle accessors include cron/Cron.h.
    static void setCron(const SmartPointer<Cron>& cron);
    static Cron* getCron();
    static SmartPointer<Cron> getCronHandle();
    static SmartPointer<Cron> findCron();

    // Each lets go of its handle; from then on its waits end at once until
    // it is set again.
    static void releaseCron();
    static void releaseConfReader();
    static void releaseLogger();

private:
    // Checks, claims the instance, stores the cron (when given), the reader and the logging handle.
    ProtocolHandler(const SmartPointer<Cron>* cron, const SmartPointer<ConfReader>& reader,
                    const SmartPointer<LoggerUnit>& logger);

    static HandleSlot& loggerSlot();
    static HandleSlot& cronSlot();
    static HandleSlot& confReaderSlot();
    static HandleSlot& handlerLoggerSlot();
};

}  // namespace Ulmaro
