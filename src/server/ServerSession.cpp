#include "server/ServerSession.h"

#include <exception>
#include <map>
#include <utility>

#include "common/Exception.h"
#include "common/FileException.h"
#include "common/FileUtils.h"
#include "common/ProtocolException.h"
#include "common/ServerMetrics.h"
#include "common/StringUtils.h"
#include "cron/Cron.h"
#include "logger/ConfReader.h"
#include "logger/ConfigKeys.h"
#include "logger/LogBatch.h"
#include "logger/ParamStream.h"
#include "logger/ProtocolMessages.h"
#include "network/FileReceiver.h"
#include "network/Protocol.h"
#include "network/ReplyAfterSync.h"
#include "network/SocketHandle.h"
#include "platform/Clock.h"
#include "platform/Network.h"
#include "platform/ThreadId.h"
#include "server/ClientInfoStore.h"
#include "server/Core.h"
#include "server/DataReception.h"
#include "server/DistFilter.h"
#include "server/Launchers.h"
#include "server/ReceptionSettings.h"
#include "server/Settings.h"
#include "server/TransferLog.h"
#include "store/IncomingFile.h"

namespace Ulmaro {

namespace {

// A transfer is timed by the clock of the store it goes to.
int64_t nowMilliseconds(const UploadStore& uploads) { return uploads.services().clock().monotonicMilliseconds(); }

constexpr char kAcknowledged[] = "FL_ACKNOWLEDZ";

// The directory, the step after the file is stored and the report of each kind.
struct KindSteps {
    const char* directoryName;
    // The backup copy, before the acknowledgement: a file whose copy fails is refused.
    bool backup;
    // Filed under its product, after the acknowledgement.
    bool fileByProduct;
    // The debug line of a stored file: its start, then the tag, the peer and its end.
    const char* stored;
    const char* storedEnd;
};

const KindSteps& stepsOf(UploadKind kind) {
    static constexpr KindSteps kData{"incoming", true, false, "Acknowledged successful file transfer of ", ""};
    static constexpr KindSteps kLicenseStatus{"licensestatus", false, true, "Transfer of ", " was successful"};
    static constexpr KindSteps kProductInfo{"incoming", false, false, "Transfer of ", " was successful"};
    switch (kind) {
        case UploadKind::LicenseStatus: return kLicenseStatus;
        case UploadKind::ProductInfo: return kProductInfo;
        case UploadKind::Data:
        case UploadKind::Archiver: break;
    }
    return kData;
}

// Why an offer was refused, as the counts and the transfer log name it.
ServerMetrics::Refusal refusalOf(UploadStore::Refusal refusal) {
    switch (refusal) {
        // Without a directory to take it the file is refused, but not for want of space.
        case UploadStore::Refusal::NoDirectory: return ServerMetrics::Refusal::Failed;
        case UploadStore::Refusal::OverBudget: return ServerMetrics::Refusal::Budget;
        case UploadStore::Refusal::None:
        case UploadStore::Refusal::ShortOfSpace: break;
    }
    return ServerMetrics::Refusal::NoSpace;
}

}  // namespace

ServerSession::ServerSession(std::shared_ptr<Core> core, Protocol& protocol)
    : Session(protocol, core->protocolSettings()),
      core_(std::move(core)),
      reception_(core_->receptionSettings()),
      receiving_(core_->reception()),
      uploads_(core_->uploadStore()),
      metrics_(core_->metrics()) {}

ServerSession::~ServerSession() = default;

Listener::SessionMaker ServerSession::sessionsOf(const std::shared_ptr<Core>& core) {
    return [weak = std::weak_ptr<Core>(core)](Protocol& protocol) -> std::unique_ptr<Session> {
        const std::shared_ptr<Core> alive = weak.lock();
        if (!alive) return nullptr;
        return std::make_unique<ServerSession>(alive, protocol);
    };
}

const Session::HandlerEntry* ServerSession::findHandler(const std::string& key) const {
    using Server = bool (ServerSession::*)(const char*);
    // A handler of this class, callable through the base's table type: every
    // session that finds it is a ServerSession.
    const auto own = [](Server handler, bool control) {
        return HandlerEntry{static_cast<Handler>(handler), control};
    };
    static const std::map<std::string, HandlerEntry> kHandlers = [&own] {
        std::map<std::string, HandlerEntry> table;
        table["STATUS_CHECK_"] = own(&ServerSession::handleStatusCheck, false);
        table["HEL_WLD2_REQ_"] = own(&ServerSession::handleHello2, false);
        table["HEL_WLD3_REQ_"] = own(&ServerSession::handleHello3, false);
        table["PULL_BEG_REQ_"] = own(&ServerSession::handlePullDist, false);
        table["FL_TR_BEG_REQ"] = own(&ServerSession::handleTransferBegin, false);
        table["FL_TR_BG2_REQ"] = own(&ServerSession::handleTransferBegin2, false);
        table["FL_CL_LG_BREQ"] = own(&ServerSession::handleClientLogBegin, false);
        table["FL_CL_LG_EREQ"] = own(&ServerSession::handleClientLogEnd, false);
        table["FL_TR_END_REQ"] = own(&ServerSession::handleTransferEnd, false);
        table["CMD_LO_DA_REQ"] = own(&ServerSession::handleLoadData, true);
        table["CMD_GENMP_REQ"] = own(&ServerSession::handleGenerateMapping, true);
        table[DataReception::kLicenseStatusTag] = own(&ServerSession::handleDataFile, false);
        table[DataReception::kProductInfoTag] = own(&ServerSession::handleDataFile, false);
        // A tag registered twice keeps its first handler.
        for (const std::string& tag : DataReception::dataFileTags()) {
            table.emplace(tag, own(&ServerSession::handleDataFile, false));
        }
        return table;
    }();
    const auto found = kHandlers.find(key);
    if (found != kHandlers.end()) return &found->second;
    return Session::findHandler(key);
}

SmartPointer<Cron> ServerSession::cron() const { return core_->cron(); }

std::optional<std::string> ServerSession::confDirectory() const {
    const SmartPointer<ConfReader> reader = core_->configuration();
    return Settings::orFrom(core_->settings(), reader.get())->directories.conf;
}

// Done on the supervisor's thread, where the listener is moved.
void ServerSession::requestReload() { core_->requestReload(); }

void ServerSession::requestRestart() { core_->requestRestart(); }

std::string ServerSession::getPeerAddress(std::string& peer) {
    const size_t open = peer.find('(');
    if (open == std::string::npos) {
        std::string address = peer;
        trim(address);
        return address;
    }
    std::string address = peer.substr(0, open);
    trim(address);
    peer.erase(0, open + 1);
    if (!peer.empty() && peer.back() == ')') peer.pop_back();
    return address;
}

bool ServerSession::handleStatusCheck(const char*) {
    core_->markListenerAlive();
    return false;
}

bool ServerSession::handleHello2(const char*) {
    acknowledge("HEL_WLD2_ACK_", true);
    if (log().wants(3)) log().debug(3, "Answered 'Hello2' from client \"" + peer() + "\".");
    return false;
}

bool ServerSession::handleHello3(const char*) {
    std::string host = peer();
    const std::string address = getPeerAddress(host);
    const std::string text = protocol().receiveString();
    acknowledge("HEL_WLD3_ACK_", true);
    if (log().wants(4)) log().debug(4, "Got client info from \"" + peer() + "\":\n\"" + text + "\"");
    // New hosts are counted against the connection's own address, whatever the peer text resolved to.
    const uint32_t source = protocol().getSocket() != nullptr ? protocol().getSocket()->getAddress().address : 0;
    std::string helloHost;
    core_->clientInfo().addClientInfo(host, address, text,
                                      source != 0 ? Platform::dottedAddress(source) : std::string(), &helloHost);
    // The transfer lines of this connection name it; a hello without one leaves the last.
    if (!helloHost.empty()) helloHost_ = helloHost.substr(0, TransferLog::kMaxHostBytes);
    if (log().wants(3)) log().debug(3, "Answered 'Hello3' client \"" + peer() + "\".");
    return false;
}

bool ServerSession::handlePullDist(const char*) {
    acknowledge("PULL_BEG_ACK_", true);
    if (log().wants(2)) log().debug(2, "Answering pull-dist request from " + peer());
    const SmartPointer<ConfReader> reader = core_->configuration();
    std::string confDirectory;
    if (reader.isNull() ||
        reader->getDirName(ConfigKeys::kUlmaroDirectoriesConf, confDirectory) != ConfReader::CONF_OK) {
        log().error(ProtocolMessages::CONF_KEY, ProtocolLog::text(ConfigKeys::kUlmaroDirectoriesConf));
        confDirectory.clear();
    }
    DistFilter(log(), reader).distributeFiles(peer(), protocol(), confDirectory, core_->clientInfo());
    if (log().wants(4)) log().debug(4, "Finished answering pull-dist request from " + peer());
    return false;
}

void ServerSession::runNestedLoop(bool clientLog) {
    const auto unknownEnd = [this](int line) {
        log().error(ProtocolMessages::CONNECTION_ERROR, ProtocolLog::text(peer()));
        if (log().wants(1)) {
            log().debug(1, std::string("Unknown error in file \"") + "ServerSession.cpp, line " + std::to_string(line));
        }
    };
    try {
        handleMessages();
    } catch (ProtocolException& e) {
        // Logged by its code; the connection closes after the bracket's normal end.
        e.addTrace(__FILE__, __LINE__);
        if (e.getCode() == ProtocolException::PR_TYPE) {
            ParamStream params;
            params.appendString(e.getExtraText()).appendString(peer());
            log().warning(ProtocolMessages::UNEXPECTED_TAG, params);
        } else {
            log().error(ProtocolMessages::CONNECTION_ERROR, ProtocolLog::text(peer()));
        }
        e.addTrace(__FILE__, __LINE__);
        // The coded line says what happened; where in the code is for debugging.
        if (log().wants(3)) log().debug(3, e.getFullText());
    } catch (FileException& e) {
        if (!clientLog) {
            unknownEnd(__LINE__);
            throw;
        }
        log().error(ProtocolMessages::CONNECTION_ERROR, ProtocolLog::text(peer()));
        e.addTrace(__FILE__, __LINE__);
        if (log().wants(1)) log().debug(1, e.getFullText());
    } catch (const Exception&) {
        unknownEnd(__LINE__);
        throw;
    } catch (const std::exception&) {
        unknownEnd(__LINE__);
        throw;
    }
}

bool ServerSession::runTransfer(int32_t version) {
    if (log().wants(2)) log().debug(2, std::string(version == 1 ? "Receiving files from " : "Receiving files (v2) from ") + peer());
    acknowledge(version == 1 ? "FL_TR_BEG_ACK" : "FL_TR_BG2_ACK", true);
    setProtocolVersion(version);
    // However the bracket ends, the connection is no member any longer.
    struct Bracket {
        explicit Bracket(ServerSession& session) : session_(session) { session_.inBracket_ = true; }
        ~Bracket() {
            session_.inBracket_ = false;
            session_.member_.reset();
        }
        ServerSession& session_;
    } bracket(*this);
    runNestedLoop(false);
    if (log().wants(4)) log().debug(4, "Done receiving files from " + peer());
    return false;
}

bool ServerSession::handleTransferBegin(const char*) { return runTransfer(1); }

bool ServerSession::handleTransferBegin2(const char*) { return runTransfer(2); }

bool ServerSession::handleClientLogBegin(const char*) {
    acknowledge("FL_CL_LG_BACK", true);
    runNestedLoop(true);
    return false;
}

bool ServerSession::handleClientLogEnd(const char*) {
    acknowledge("FL_CL_LG_EACK", true);
    return true;
}

bool ServerSession::handleTransferEnd(const char*) {
    acknowledge("FL_TR_END_ACK", true);
    return false;
}

bool ServerSession::handleLoadData(const char*) {
    runBatchRequest({"load data", "CMD_LO_DA_ACK", "Running loaddata (license merge)", &executeDoLoad, "CMD_LO_DA_FIN"});
    return false;
}

bool ServerSession::handleGenerateMapping(const char*) {
    runBatchRequest({"genmap", "CMD_GENMP_ACK", "Running genmap", &executeGenerateClassvarMapping, "CMD_GENMP_FIN"});
    return false;
}

void ServerSession::runBatchRequest(const BatchRequest& request) {
    if (log().wants(3)) log().debug(3, std::string("Sending acknowledge of ") + request.name + " to host \"" + peer() + "\"");
    acknowledge(request.ack, true);
    if (log().wants(3)) log().debug(3, request.running);
    // The wire has no failure reply: the launcher logs a failed or skipped run.
    request.launcher(*core_);
    acknowledge(request.fin, true);
}

bool ServerSession::handleDataFile(const char* tag) { return receive(DataReception::kindOf(tag), tag); }

std::unique_ptr<IncomingFile> ServerSession::prepareReception(UploadKind kind, const char* tag) {
    // Looked up here, on the connection's thread: the line of a stored file
    // may be written by another (the sync's leader).
    if (helloHost_.empty()) {
        std::string text = peer();
        const std::string address = TransferLog::peerOf(protocol(), "", getPeerAddress(text)).address;
        addressHost_ = core_->clientInfo().hostAt(address).value_or("").substr(0, TransferLog::kMaxHostBytes);
    }
    UploadStore::Refusal why = UploadStore::Refusal::None;
    std::unique_ptr<IncomingFile> file =
        uploads_->offer(kind, tag, peer(), why, protocol().getSocket()->getAddress().address);
    if (why == UploadStore::Refusal::ShortOfSpace) metrics_.offersRefusedNoSpace().add();
    if (why == UploadStore::Refusal::NoDirectory) {
        log().error(ProtocolMessages::CONF_KEY,
                    ProtocolLog::text(ConfigKeys::ulmaroDirectories(stepsOf(kind).directoryName)));
    }
    ServerMetrics::Refusal refusal = refusalOf(why);
    if (file) {
        try {
            // Out of descriptors, say: better kept by the peer than sent for nothing.
            file->open();
        } catch (FileException& e) {
            log().error(ProtocolMessages::CANNOT_RECEIVE, ProtocolLog::text(file->getTarget()));
            e.addTrace(__FILE__, __LINE__);
            if (log().wants(1)) log().debug(1, e.getFullText());
            file.reset();
            refusal = ServerMetrics::Refusal::Failed;
        }
    }
    // Both sides would wait for ever without an answer.
    if (!file) {
        acknowledge("FL_DO_NOT_SND", true);
        transferLog().refused(transferPeer(), tag, refusal);
        return nullptr;
    }
    acknowledge("FL_GO_ON_____", true);
    return file;
}

bool ServerSession::receive(UploadKind kind, const char* tag) {
    const KindSteps& steps = stepsOf(kind);
    const std::unique_ptr<IncomingFile> file = prepareReception(kind, tag);
    if (!file) return true;
    const int64_t started = nowMilliseconds(*uploads_);
    FileReceiver receiver(protocol(), &metrics_);
    // The status "OK" and the acknowledgement, sent by the sync's leader
    // where nothing comes between the file's sync and them.
    ReplyAfterSync reply(protocol(), Protocol::stringThenType("OK", kAcknowledged));
    // Its arrival tells the directory's syncs that this batch goes on.
    if (member_) {
        member_->fileBegins();
        file->setMember(member_.get());
    }
    if (repliesAfterSync(kind)) {
        file->setHandoff(&reply);
        // The leader writes the line with those of the others it acknowledged.
        reply.setLine([this, tag, &file, &receiver, started, thread = Platform::currentThreadId()](
                          LogBatch& lines, int64_t sentAt, const DateTime& sentTime) {
            transferLog().storedLine(lines, thread, transferPeer(), tag, file->getTarget(), receiver.bytesReceived(),
                                     sentAt - started, storedVersion(), sentTime);
        });
    }
    const FileReceiver::Received received = receiver.receive(*file, storedVersion());
    if (!received.status.ok()) {
        // Decided and told in the receiver; the status it owes leaves with the refusal.
        receiver.answerFailure(received, true);
        return refuseReceived(tag, received.refusal, received.told, received.status.message());
    }
    const std::string& path = received.path;
    // The sender waits for the status "OK" of its file, which leaves with the answer.
    if (!reply.begun()) protocol().sendStringWithNext("OK");
    if (steps.backup) {
        try {
            uploads_->keepBackup(path);
        } catch (FileException& e) {
            // Refused: the sender keeps its file, and this copy goes.
            FileUtils::removeFile(path, false);
            return refuseReceived(tag, ServerMetrics::Refusal::Failed, false, e.getFullText());
        }
    }
    // A batch's next file most likely follows: the directory's syncs wait a while for it.
    const std::shared_ptr<GroupCommit>& commit = file->groupCommit();
    if (inBracket_ && commit && (!member_ || &member_->commit() != commit.get())) {
        member_ = std::make_unique<GroupCommit::Member>(commit);
    }
    // Only now: the file and its name are durable.
    if (!reply.begun()) {
        acknowledge(kAcknowledged, true);
        recordStored(tag, path, receiver.bytesReceived(), nowMilliseconds(*uploads_) - started);
    } else {
        finishReply(reply);
        if (reply.lineLogged()) {
            transferLog().countStored(tag, receiver.bytesReceived());
        } else {
            recordStored(tag, path, receiver.bytesReceived(), reply.sentAt() - started);
        }
    }
    if (log().wants(3)) {
        log().debug(3, std::string(steps.stored) + tag + " file from " + peer() + steps.storedEnd);
    }
    if (steps.fileByProduct) receiving_->moveLicenseStatusFile(path);
    return true;
}

bool ServerSession::refuseReceived(const char* tag, ServerMetrics::Refusal reason, bool reported,
                                   const std::string& cause) {
    transferLog().refused(transferPeer(), tag, reason);
    try {
        protocol().sendType("FL_FAILED____");
    } catch (ProtocolException&) {
        // The peer is gone; the failure of the file is what counts.
    }
    // A failure the receiver did not report is the connection's: told once, here.
    if (!reported) log().error(ProtocolMessages::CONNECTION_ERROR, ProtocolLog::text(peer()));
    if (log().wants(1)) log().debug(1, "Transfer of " + std::string(tag) + " file from " + peer() + " failed");
    // The coded line says what happened; where in the code is for debugging.
    if (log().wants(3)) log().debug(3, cause);
    // The conversation ends: every loop out to the connection's returns false.
    return false;
}

TransferLog ServerSession::transferLog() const { return TransferLog(log(), reception_->logTransfers, metrics_); }

TransferLog::Peer ServerSession::transferPeer() const {
    // A conversation on a socket it did not accept: the peer text is all there is.
    std::string host = peer();
    return TransferLog::peerOf(protocol(), helloHost_.empty() ? addressHost_ : helloHost_, getPeerAddress(host));
}

void ServerSession::recordStored(const char* tag, const std::string& path, uint64_t bytes,
                                 int64_t milliseconds) const {
    transferLog().stored(transferPeer(), tag, path, bytes, milliseconds, storedVersion());
}

int32_t ServerSession::storedVersion() const { return protocolVersion() == 1 ? 1 : 2; }

bool ServerSession::repliesAfterSync(UploadKind kind) const {
    // A step between the sync and the reply (the backup copy), or after it
    // (the filing by product), stays on this thread; so does TLS, whose
    // state no other thread may touch.
    const SocketHandle* socket = protocol().getSocket();
    return socket != nullptr && socket->tls() == nullptr && !stepsOf(kind).fileByProduct &&
           (!stepsOf(kind).backup || uploads_->settings().backupDirectory.empty());
}

void ServerSession::finishReply(ReplyAfterSync& reply) {
    try {
        reply.finish();
    } catch (ProtocolException& e) {
        // As a reply that this thread sent and failed.
        e.addTrace(__FILE__, __LINE__);
        ParamStream params;
        params.appendString(kAcknowledged).appendString(peer());
        log().error(ProtocolMessages::REPLY_NOT_SENT, params);
        if (log().wants(1)) log().debug(1, e.getFullText());
        throw;
    }
    // The lines of the sends this thread would have made.
    if (log().wants(5)) {
        log().debug(5, "Sent string = " + quoted("OK") + " (with what follows)");
        log().debug(5, "Sent type " + quoted(kAcknowledged));
    }
}

}  // namespace Ulmaro
