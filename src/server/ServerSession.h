#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/ServerMetrics.h"
#include "network/Listener.h"
#include "network/Session.h"
#include "server/TransferLog.h"
#include "store/UploadStore.h"

namespace Ulmaro {

class Core;
class DataReception;
class FileReceiver;
class ReplyAfterSync;
struct ReceptionSettings;

// The server's side of one connection: besides the requests every server
// answers, the status-check probe, the two hellos, the file-transfer
// brackets with their nested loops, the reception of data, licence-status
// and product files, the load-data and mapping requests and the dist pull.
// It holds its core (shared), and the reception settings and the upload
// store it took when it started.
//
// Used by the thread of its connection only.
class ServerSession : public Session {
public:
    ServerSession(std::shared_ptr<Core> core, Protocol& protocol);
    ~ServerSession() override;

    // What the core's listener makes for each connection: a session of the
    // core while the core is there (none after; the connection then closes).
    static Listener::SessionMaker sessionsOf(const std::shared_ptr<Core>& core);

    // Splits the peer text "address (host)": returns the address (trimmed)
    // and leaves the host name in peer. A text without '(' is an address:
    // returned trimmed, peer unchanged. The name is never looked up again.
    static std::string getPeerAddress(std::string& peer);

    // The server's requests; true lets the loop that called go on.
    bool handleStatusCheck(const char* tag);
    bool handleHello2(const char* tag);
    bool handleHello3(const char* tag);
    bool handlePullDist(const char* tag);
    bool handleTransferBegin(const char* tag);
    bool handleTransferBegin2(const char* tag);
    bool handleClientLogBegin(const char* tag);
    bool handleClientLogEnd(const char* tag);
    bool handleTransferEnd(const char* tag);
    // Run "do_load.bat" or "generate_classvar_mapping.bat" on this thread
    // between the acknowledgement and the "FIN" tag; the "FIN" follows a
    // failed or skipped run as well (the launcher logs it).
    bool handleLoadData(const char* tag);
    bool handleGenerateMapping(const char* tag);
    // A data, licence-status or product-information file: receive.
    bool handleDataFile(const char* tag);

    // Takes one file of the kind: answers "FL_GO_ON_____", or
    // "FL_DO_NOT_SND" (no target directory, too little space, the transfer
    // memory of all uploads spent, no working file) so that the peer keeps it; receives it with the connection's
    // protocol version; takes the step of its kind and answers "OK" with
    // "FL_ACKNOWLEDZ" once it is safely stored. A file that fails is
    // reported once and answered once (its status, then "FL_FAILED____"),
    // and ends the conversation (false). True otherwise.
    bool receive(UploadKind kind, const char* tag);

    // Who sends on this connection, as its transfer lines name it: the
    // peer's address and port, and the host its last hello gave, else the
    // host the client-info store names for the address (hellos come on
    // connections of their own).
    TransferLog::Peer transferPeer() const;

protected:
    const HandlerEntry* findHandler(const std::string& key) const override;
    SmartPointer<Cron> cron() const override;
    std::optional<std::string> confDirectory() const override;
    void requestReload() override;
    void requestRestart() override;

private:
    // The upload store's offer, the working file (opened) and the answer:
    // "FL_DO_NOT_SND" (nullptr) when either fails.
    std::unique_ptr<IncomingFile> prepareReception(UploadKind kind, const char* tag);
    // A file refused after its go-ahead: "FL_FAILED____" after the status
    // owed (when any), counted with its reason, and the failure logged
    // once: ERROR CONNECTION_ERROR unless reported already. False.
    bool refuseReceived(const char* tag, ServerMetrics::Refusal reason, bool reported, const std::string& cause);
    // Records a file stored and acknowledged (milliseconds after its offer was
    // taken): the transfer log and the counts.
    void recordStored(const char* tag, const std::string& path, uint64_t bytes, int64_t milliseconds) const;
    // The protocol version a stored file's line names.
    int32_t storedVersion() const;
    // Whether the reply to a stored file of the kind may be sent by the
    // leader of the sync that makes it durable.
    bool repliesAfterSync(UploadKind kind) const;
    // Sends what the sync's leader left of the reply; a failure is logged
    // (ERROR REPLY_NOT_SENT) and thrown on.
    void finishReply(ReplyAfterSync& reply);
    // The transfer lines of this connection.
    TransferLog transferLog() const;
    // A nested loop on the connection; clientLog selects the catch table of
    // "FL_CL_LG_BREQ".
    void runNestedLoop(bool clientLog);
    // A transfer bracket of the version: its answer, then its nested loop. False.
    bool runTransfer(int32_t version);
    // A request that runs a batch file on the connection's thread between
    // its acknowledgement and its "FIN".
    struct BatchRequest {
        const char* name;
        const char* ack;
        const char* running;
        int32_t (*launcher)(Core& core);
        const char* fin;
    };
    void runBatchRequest(const BatchRequest& request);

    const std::shared_ptr<Core> core_;
    const std::shared_ptr<const ReceptionSettings> reception_;
    const std::shared_ptr<DataReception> receiving_;
    const std::shared_ptr<UploadStore> uploads_;
    // The core's, which the session holds.
    ServerMetrics& metrics_;
    // The host name the last hello on this connection gave; empty before one.
    std::string helloHost_;
    // The host whose last hello came from the connection's address, as the
    // client-info store had it at the last offer; empty for none or several.
    std::string addressHost_;
    // In a transfer bracket, once a file was stored: the connection is a
    // member of its directory's group commit until the bracket ends.
    std::unique_ptr<GroupCommit::Member> member_;
    bool inBracket_ = false;
};

}  // namespace Ulmaro
