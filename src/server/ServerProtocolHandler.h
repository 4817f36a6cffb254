#pragma once

#include <atomic>
#include <memory>
#include <cstdint>
#include <string>

#include "common/SmartPointer.h"
#include "common/ThreadInstance.h"
#include "network/FileReceiver.h"
#include "network/HandlerMap.h"
#include "network/ProtocolHandler.h"

namespace Ulmaro {

class ConfReader;
class LoggerUnit;
class Protocol;

// The server program's protocol handler: its table from request tag to
// handler, the listener on the configured port, and the handlers of the
// server's own requests (status check, hellos, dist pull, the transfer
// brackets with their nested loops, data-file reception, load data and
// mapping). At most one instance exists at a time, for a listener start; the
// table and the listener it starts are process-wide and outlive it. The
// handlers run on the connection threads, any number at once; every static
// member may be used from any thread.
class ServerProtocolHandler : public ProtocolHandler {
public:
    static constexpr const char* kServerPortKey = "protocol.network.server-port";

    // Set by a status check on any connection; cleared and read by the
    // supervisor's check of the listener.
    static std::atomic<bool> listenerAlive;
    // The protocol version of the connection served on this thread: 0 when
    // the thread starts, 1 after "FL_TR_BEG_REQ", 2 after "FL_TR_BG2_REQ".
    // 1 selects the version-1 receive, anything else version 2.
    static thread_local int32_t protocolVersion;

    // Stores the handles as the protocol side's (the base's rules, its
    // PR_MULTIPLE and PR_MISSING_LOGGER) and publishes the handler table.
    template <class C>
    ServerProtocolHandler(const SmartPointer<C>& cron, const SmartPointer<ConfReader>& reader,
                          const SmartPointer<LoggerUnit>& logger)
        : ProtocolHandler(cron, reader, logger) {
        claimInstance();
    }
    // Without a cron (tests, benchmarks).
    ServerProtocolHandler(const SmartPointer<ConfReader>& reader, const SmartPointer<LoggerUnit>& logger);
    ~ServerProtocolHandler() override;

    // Starts the listener thread on the configured port. Throws
    // CoreException CO_READ_CONFIG naming the key when no port is configured;
    // never listens on a port of the system's choosing.
    void start() override;
    // Starts the listener thread on the given port (not 0) and the
    // configured listen address.
    void startOn(uint16_t port);
    // The address a listener started now binds: "protocol.network.listen-address",
    // or the one before when that is unusable (0: every address).
    static uint32_t listenAddressOf(const SmartPointer<ConfReader>& reader);
    // The listener thread of the last start; empty before one.
    SmartPointer<ThreadInstance> getListenerThread() const { return listenerThread_; }

    // "protocol.network.server-port"; 0 when it is missing, not a
    // NetworkPort, or 0.
    static uint16_t getServerPort();
    // Fills the handler table and publishes it (setHandlerMap).
    static void buildHandlerMap();
    // The table the server dispatches through.
    static HandlerMap makeHandlerMap();
    // Sends a reply tag; a failure gives ERROR 44 and is thrown on.
    static void sendReply(Protocol* protocol, const char* tag, const char* peer);
    // Splits the peer text "address (host)": returns the address (trimmed)
    // and leaves the host name in peer. A text without '(' is an address:
    // returned trimmed, peer unchanged. The name is never looked up again.
    static std::string getPeerAddress(std::string& peer);

    // The server's requests; true lets the loop that called go on.
    static bool handleStatusCheck(Protocol* protocol, const char* tag, const char* peer);
    static bool handleHello2(Protocol* protocol, const char* tag, const char* peer);
    static bool handleHello3(Protocol* protocol, const char* tag, const char* peer);
    static bool handlePullDist(Protocol* protocol, const char* tag, const char* peer);
    static bool handleTransferBegin(Protocol* protocol, const char* tag, const char* peer);
    static bool handleTransferBegin2(Protocol* protocol, const char* tag, const char* peer);
    static bool handleClientLogBegin(Protocol* protocol, const char* tag, const char* peer);
    static bool handleClientLogEnd(Protocol* protocol, const char* tag, const char* peer);
    static bool handleTransferEnd(Protocol* protocol, const char* tag, const char* peer);
    // Run "do_load.bat" or "generate_classvar_mapping.bat" on this thread
    // between the acknowledgement and the "FIN" tag; the "FIN" follows a
    // failed or skipped run as well (the launcher logs it).
    static bool handleLoadData(Protocol* protocol, const char* tag, const char* peer);
    static bool handleGenerateMapping(Protocol* protocol, const char* tag, const char* peer);

    // Data-file reception: each answers "FL_GO_ON_____" or "FL_DO_NOT_SND"
    // (no target directory, too little space), then receives the file under
    // a new name and answers "FL_ACKNOWLEDZ" once it is safely stored. A
    // failed receive answers "FL_FAILED____" and is thrown on. True.
    static bool handleDataFile(Protocol* protocol, const char* tag, const char* peer);
    static bool handleLicenseStatusFile(Protocol* protocol, const char* tag, const char* peer);
    static bool handleProductInfoFile(Protocol* protocol, const char* tag, const char* peer);
    // One file being taken: its working file, made before the go-ahead, how
    // it is received, then where it was stored and its size.
    struct Reception {
        FileReceiver::Settings settings;
        std::unique_ptr<IncomingFile> file;
        std::string path;
        uint64_t bytes = 0;
    };
    // Receives one file with the connection's protocol version. A
    // FileException or ProtocolException answers "FL_FAILED____" (when the
    // peer still listens) and is thrown on.
    static void receiveIncomingFile(Protocol* protocol, Reception& reception, const std::string& tag,
                                    const std::string& peer);

    // The client-info writer: made, added to the protocol side's threads and
    // started (ERROR 53 or 54 when it cannot be); its body writes the file
    // of the process-wide store into "Ulmaro.directories.conf" at once, then
    // every minute, until its thread is asked to stop. The handle is
    // returned in every case.
    static SmartPointer<ThreadInstance> startClientInfoThread();
    static int32_t handleClientInfoUpdate(void* unused);

private:
    // Counts the instance (PR_MULTIPLE for a second) and builds the table once.
    void claimInstance();
    // Steps common to the three reception handlers up to the receive: the
    // target directory (directory's own or its "archiver/"), the space check,
    // the working file and the answer: "FL_DO_NOT_SND" (false) when any of
    // them fails, so that the peer keeps its file.
    static bool prepareReception(Protocol* protocol, const char* directoryName, const char* tag, const char* peer,
                                 Reception& reception);
    // A nested loop on the connection; clientLog selects the catch table of
    // "FL_CL_LG_BREQ".
    static void runNestedLoop(Protocol* protocol, const char* peer, bool clientLog);
    // A request that runs a batch file on the connection's thread between
    // its acknowledgement and its "FIN".
    struct BatchRequest {
        const char* name;
        const char* ack;
        const char* running;
        int32_t (*launcher)(void*);
        const char* fin;
    };
    static void runBatchRequest(Protocol* protocol, const char* peer, const BatchRequest& request);
    // A transfer bracket of the version: its answer, then its nested loop. False.
    static bool runTransfer(Protocol* protocol, const char* peer, int32_t version);

    SmartPointer<ThreadInstance> listenerThread_;
};

}  // namespace Ulmaro
