/*
 * The server's side of the wire protocol. A tag-to-handler table is published once, the listener
 * is started on the configured port and address, and connection threads dispatch each incoming tag
 * to one of the static handlers here. The transfer brackets acknowledge and then run a nested
 * message loop on the same connection. In that loop each data-file tag goes through
 * prepareReception (directory, space check, working file, then go-ahead or refusal) and then
 * receiveIncomingFile, and the acknowledgement is sent only after the file is stored. The
 * thread-local protocolVersion, set by a bracket, chooses the receive routine and the version
 * written to the transfer log.
 */
#include "server/ServerProtocolHandler.h"

#include <memory>
#include <mutex>

#include "common/CoreException.h"
#include "common/FileException.h"
#include "common/ProtocolException.h"
#include "common/StopRequest.h"
#include "common/StringUtils.h"
#include "logger/ConfReader.h"
#include "logger/ParamStream.h"
#include "network/FileReceiver.h"
#include "network/NetworkSettings.h"
#include "network/PeerAccess.h"
#include "network/Protocol.h"
#include "network/ProtocolLog.h"
#include "network/SocketHandle.h"
#include "platform/Clock.h"
#include "platform/Network.h"
#include "server/ClientInfoStore.h"
#include "server/DataReception.h"
#include "server/DistFilter.h"
#include "server/Launchers.h"
#include "server/ServerFunctions.h"
#include "server/TransferLog.h"

namespace Ulmaro {

namespace {

constexpr int32_t MSG_CONNECTION_ERROR = 2;
constexpr int32_t MSG_UNEXPECTED_TAG = 3;
// The file being received cannot be written.
constexpr int32_t MSG_CANNOT_RECEIVE = 37;

// Live instances: 0 or 1.
std::atomic<int32_t> instances{0};

// The address the last listener was started on.
std::atomic<uint32_t> lastListenAddress{0};

// The level check only keeps unwanted levels out of the debug log; the caller has already built
// the text.
void debugLine(int32_t level, const std::string& text) {
    if (ProtocolLog::wants(level)) ProtocolLog::debug(level, text);
}

// A bracket's loop ended by a ProtocolException: logged by its code, and the
// connection closes after the bracket's normal end.
void reportLoopEnd(ProtocolException& e, const char* peer) {
    // The trace is added before the possible rethrow, so an exception that leaves here still
    // records this spot.
    e.addTrace(__FILE__, __LINE__);
    // The core is gone: there is no one left to tell.
    if (e.getCode() == ProtocolException::PR_MISSING_LOGGER) throw;
    // An unexpected tag is only a warning that names the exception's extra text and the peer;
    // every other protocol failure is logged as a connection error.
    if (e.getCode() == ProtocolException::PR_TYPE) {
        ParamStream params;
        params.appendString(e.getExtraText()).appendString(peer);
        ProtocolLog::warning(MSG_UNEXPECTED_TAG, params);
    } else {
        ProtocolLog::error(MSG_CONNECTION_ERROR, ProtocolLog::text(peer));
    }
    e.addTrace(__FILE__, __LINE__);
    // The coded line says what happened; where in the code is for debugging.
    debugLine(3, e.getFullText());
}

// Monotonic milliseconds, so a transfer's duration does not change when the wall clock is
// adjusted.
int64_t nowMilliseconds() { return Platform::currentClock().monotonicMilliseconds(); }

// Who sends on the conversation, for its transfer lines.
TransferLog::Peer transferPeer(const Protocol& protocol, const std::string& peer) {
    // A conversation on a socket it did not accept: the peer text is all there is.
    std::string host = peer;
    // getPeerAddress edits its argument, so it works on a copy; only the returned address part is
    // used here.
    return TransferLog::peerOf(protocol, ServerProtocolHandler::getPeerAddress(host));
}

// Records a file stored and acknowledged: the transfer log and the counts.
void recordStored(Protocol* protocol, const char* tag, const char* peer, const std::string& path, uint64_t bytes,
                  int64_t started) {
    // Duration is now minus the start, in milliseconds. A thread's version of 1 is logged as 1,
    // and any other value (0 or 2) is logged as 2, matching the receive that was chosen.
    TransferLog::stored(transferPeer(*protocol, peer), tag, path, bytes, nowMilliseconds() - started,
                        ServerProtocolHandler::protocolVersion == 1 ? 1 : 2);
}

// Any other failure of a bracket's loop: logged, then thrown on.
void reportUnknownLoopEnd(const char* peer, int line) {
    // Only logs; both callers rethrow afterwards.
    ProtocolLog::error(MSG_CONNECTION_ERROR, ProtocolLog::text(peer));
    debugLine(1, std::string("Uknown error in file \"") + "ServerProtocolHandler.cpp, line " + std::to_string(line));
}

}  // namespace

std::atomic<bool> ServerProtocolHandler::listenerAlive{false};
// Each thread starts at 0, so a reception on a thread that never saw a transfer bracket uses the
// version-2 receive.
thread_local int32_t ServerProtocolHandler::protocolVersion = 0;

ServerProtocolHandler::ServerProtocolHandler(const SmartPointer<ConfReader>& reader,
                                             const SmartPointer<LoggerUnit>& logger)
    : ProtocolHandler(reader, logger) {
    claimInstance();
}

// The compare-exchange from 0 to 1 lets exactly one instance claim the slot; a second one throws
// PR_MULTIPLE and leaves the count as it was.
void ServerProtocolHandler::claimInstance() {
    int32_t expected = 0;
    if (!instances.compare_exchange_strong(expected, 1)) {
        ULMARO_THROW(ProtocolException, ProtocolException::PR_MULTIPLE, "");
    }
    debugLine(2, "Creating ServerProtocolHandler");
    const std::shared_ptr<const HandlerMap> current = getHandlerMap();
    try {
        // The table is built only when none is published or the published one is empty, so a later
        // instance reuses the table of an earlier one.
        if (!current || current->empty()) buildHandlerMap();
    } catch (...) {
        // A failed build gives the slot back, because the destructor does not run when a
        // constructor throws.
        instances.store(0);
        throw;
    }
}

ServerProtocolHandler::~ServerProtocolHandler() {
    // The slot is freed before logging, so a new instance can be made even if the debug line
    // throws.
    instances.store(0);
    try {
        debugLine(2, "Destroyed ServerProtocolHandler");
    } catch (...) {
        // A destructor has no one to tell.
    }
}

void ServerProtocolHandler::start() {
    debugLine(3, "Starting ServerProtocolHandler");
    const uint16_t port = getServerPort();
    // Port 0 would listen where no client looks.
    if (port == 0) ULMARO_THROW(CoreException, CoreException::CO_READ_CONFIG, kServerPortKey);
    startOn(port);
}

uint32_t ServerProtocolHandler::listenAddressOf(const SmartPointer<ConfReader>& reader) {
    uint32_t address = 0;
    std::string error;
    // The first start refuses such a value; a later listener keeps the
    // address before it, as every address would be wider than asked for.
    if (reader.isNull() || !NetworkSettings::readListenAddress(*reader, address, error)) {
        debugLine(1, "ServerProtocolHandler: " + error + "; listening on the address before it");
        return lastListenAddress.load();
    }
    return address;
}

void ServerProtocolHandler::startOn(uint16_t port) {
    const uint32_t address = listenAddressOf(findConfReader());
    // Stored before the listener starts, so the next unusable configuration falls back to this
    // address.
    lastListenAddress.store(address);
    listenerThread_ = startListener(Platform::Ipv4Address{address, port});
}

uint16_t ServerProtocolHandler::getServerPort() {
    const SmartPointer<ConfReader> reader = findConfReader();
    uint16_t port = 0;
    // Any outcome other than CONF_OK, or a missing reader, collapses to 0, which start() refuses.
    if (reader.isNull() || reader->getNetworkPort(kServerPortKey, port) != ConfReader::CONF_OK) return 0;
    return port;
}

HandlerMap ServerProtocolHandler::makeHandlerMap() {
    HandlerMap table;
    table["STATUS_CHECK_"] = &handleStatusCheck;
    table["PING_REQ_____"] = &ProtocolHandler::handlePing;
    table["CMD_CRGET_REQ"] = &ProtocolHandler::handleCronTabRequest;
    // Control requests (start job, reconfigure, restart, load data, mapping) are registered
    // through PeerAccess::controlRequest; the other tags go straight to their handlers.
    table["CMD_ST_NR_REQ"] = PeerAccess::controlRequest(&ProtocolHandler::handleStartJobRequest);
    table["CMD_VRGET_REQ"] = &ProtocolHandler::handleVersionRequest;
    table["CMD_DAGET_REQ"] = &ProtocolHandler::handleDateRequest;
    table["CMD_HUP_D_REQ"] = PeerAccess::controlRequest(&ProtocolHandler::handleReconfigureRequest);
    table["CMD_RST_D_REQ"] = PeerAccess::controlRequest(&ProtocolHandler::handleRestartRequest);
    table["HEL_WLD2_REQ_"] = &handleHello2;
    table["HEL_WLD3_REQ_"] = &handleHello3;
    table["PULL_BEG_REQ_"] = &handlePullDist;
    table["FL_TR_BEG_REQ"] = &handleTransferBegin;
    table["FL_TR_BG2_REQ"] = &handleTransferBegin2;
    table["FL_CL_LG_BREQ"] = &handleClientLogBegin;
    table["FL_CL_LG_EREQ"] = &handleClientLogEnd;
    table["FL_TR_END_REQ"] = &handleTransferEnd;
    table["CMD_LO_DA_REQ"] = PeerAccess::controlRequest(&handleLoadData);
    table["CMD_GENMP_REQ"] = PeerAccess::controlRequest(&handleGenerateMapping);
    // These two tags are set with operator[] before the loop. If dataFileTags also lists them,
    // emplace does not overwrite them, so they keep their own handlers.
    table[DataReception::kLicenseStatusTag] = &handleLicenseStatusFile;
    table[DataReception::kProductInfoTag] = &handleProductInfoFile;
    // A tag registered twice keeps its first handler.
    for (const std::string& tag : DataReception::dataFileTags()) table.emplace(tag, &handleDataFile);
    return table;
}

void ServerProtocolHandler::buildHandlerMap() { setHandlerMap(makeHandlerMap()); }

void ServerProtocolHandler::sendReply(Protocol* protocol, const char* tag, const char* peer) {
    // The tag is passed through Protocol::checkType before acknowledge sends it.
    acknowledge(protocol, Protocol::checkType(tag), peer, true);
}

// Example: "addr (name)" returns "addr" and leaves peer as "name". A trailing ')' is removed only
// when present, and text after ')' is kept in peer.
std::string ServerProtocolHandler::getPeerAddress(std::string& peer) {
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

bool ServerProtocolHandler::handleStatusCheck(Protocol*, const char*, const char*) {
    // The flag is only raised here; there is no reply on the wire.
    listenerAlive.store(true);
    return false;
}

bool ServerProtocolHandler::handleHello2(Protocol* protocol, const char*, const char* peer) {
    sendReply(protocol, "HEL_WLD2_ACK_", peer);
    debugLine(3, "Answered 'Hello2' from client \"" + std::string(peer) + "\".");
    return false;
}

bool ServerProtocolHandler::handleHello3(Protocol* protocol, const char*, const char* peer) {
    std::string host = peer;
    const std::string address = getPeerAddress(host);
    // The client's info string is read before the acknowledgement, so the reply follows the whole
    // request.
    const std::string text = protocol->receiveString();
    sendReply(protocol, "HEL_WLD3_ACK_", peer);
    debugLine(4, "Got client info from \"" + std::string(peer) + "\":\n\"" + text + "\"");
    std::string helloHost;
    // ServerFunctions::addClientInfo gets the host name, the address and the raw text, and may
    // return the host name from the hello through helloHost.
    ServerFunctions::addClientInfo(host, address, text, &helloHost);
    // The transfer lines of this connection name it; a hello without one leaves the last.
    if (!helloHost.empty()) protocol->setClientHost(helloHost.substr(0, TransferLog::kMaxHostBytes));
    debugLine(3, "Answered 'Hello3' client \"" + std::string(peer) + "\".");
    return false;
}

bool ServerProtocolHandler::handlePullDist(Protocol* protocol, const char*, const char* peer) {
    sendReply(protocol, "PULL_BEG_ACK_", peer);
    debugLine(2, "Answering pull-dist request from " + std::string(peer));
    // The distribution runs on this connection after the go-ahead, before the handler returns.
    ServerFunctions::distributeFiles(peer, protocol);
    debugLine(4, "Finshed answering pull-dist request from " + std::string(peer));
    return false;
}

void ServerProtocolHandler::runNestedLoop(Protocol* protocol, const char* peer, bool clientLog) {
    try {
        // The nested loop reads further tags on the same connection with the connection's own
        // handler table, so the reception and end tags of the bracket are dispatched from here.
        protocol->handleMessages(peer, protocol->getHandlerMap());
    } catch (ProtocolException& e) {
        // Protocol failures are logged and swallowed, except a missing logger, so the bracket
        // handler returns normally.
        reportLoopEnd(e, peer);
    } catch (FileException& e) {
        // A file failure is swallowed only inside a client-log bracket; inside a transfer bracket
        // it is logged as unknown and rethrown.
        if (!clientLog) {
            reportUnknownLoopEnd(peer, __LINE__);
            throw;
        }
        ProtocolLog::error(MSG_CONNECTION_ERROR, ProtocolLog::text(peer));
        e.addTrace(__FILE__, __LINE__);
        debugLine(1, e.getFullText());
    } catch (...) {
        reportUnknownLoopEnd(peer, __LINE__);
        throw;
    }
}

bool ServerProtocolHandler::runTransfer(Protocol* protocol, const char* peer, int32_t version) {
    debugLine(2, std::string(version == 1 ? "Receiving files from " : "Receiving files (v2) from ") + peer);
    sendReply(protocol, version == 1 ? "FL_TR_BEG_ACK" : "FL_TR_BG2_ACK", peer);
    // Set after the reply and before the nested loop, so every reception in this bracket sees it.
    // It stays set for later brackets on this thread.
    protocolVersion = version;
    runNestedLoop(protocol, peer, false);
    debugLine(4, "Done receiving files from " + std::string(peer));
    return false;
}

bool ServerProtocolHandler::handleTransferBegin(Protocol* protocol, const char*, const char* peer) {
    return runTransfer(protocol, peer, 1);
}

bool ServerProtocolHandler::handleTransferBegin2(Protocol* protocol, const char*, const char* peer) {
    return runTransfer(protocol, peer, 2);
}

bool ServerProtocolHandler::handleClientLogBegin(Protocol* protocol, const char*, const char* peer) {
    sendReply(protocol, "FL_CL_LG_BACK", peer);
    // The client-log bracket does not set protocolVersion, so its receptions use the thread's last
    // value: 1 selects the version-1 receive, anything else version 2.
    runNestedLoop(protocol, peer, true);
    return false;
}

bool ServerProtocolHandler::handleClientLogEnd(Protocol* protocol, const char*, const char* peer) {
    sendReply(protocol, "FL_CL_LG_EACK", peer);
    return true;
}

bool ServerProtocolHandler::handleTransferEnd(Protocol* protocol, const char*, const char* peer) {
    sendReply(protocol, "FL_TR_END_ACK", peer);
    return false;
}

bool ServerProtocolHandler::handleLoadData(Protocol* protocol, const char*, const char* peer) {
    // Fields in order: name, acknowledgement tag, debug text, launcher, closing tag.
    runBatchRequest(protocol, peer, {"load data", "CMD_LO_DA_ACK", "Running loaddata (license merge)", &executeDoLoad,
                                     "CMD_LO_DA_FIN"});
    return false;
}

bool ServerProtocolHandler::handleGenerateMapping(Protocol* protocol, const char*, const char* peer) {
    runBatchRequest(protocol, peer,
                    {"genmap", "CMD_GENMP_ACK", "Running genmap", &executeGenerateClassvarMapping, "CMD_GENMP_FIN"});
    return false;
}

void ServerProtocolHandler::runBatchRequest(Protocol* protocol, const char* peer, const BatchRequest& request) {
    debugLine(3, std::string("Sending acknowledge of ") + request.name + " to host \"" + peer + "\"");
    sendReply(protocol, request.ack, peer);
    debugLine(3, request.running);
    // The wire has no failure reply: the launcher logs a failed or skipped run.
    request.launcher(nullptr);
    sendReply(protocol, request.fin, peer);
}

SmartPointer<ThreadInstance> ServerProtocolHandler::startClientInfoThread() {
    // The writer gets the "conf" directory as a callable rather than as a fixed string.
    return ClientInfoStore::process().startWriter([] { return ServerFunctions::getDirectory("conf"); });
}

int32_t ServerProtocolHandler::handleClientInfoUpdate(void*) {
    // isStopRequested is the writer's stop test, so the loop ends once its thread is asked to
    // stop.
    return ClientInfoStore::process().runWriter([] { return ServerFunctions::getDirectory("conf"); }, isStopRequested);
}

bool ServerProtocolHandler::prepareReception(Protocol* protocol, const char* directoryName, const char* tag,
                                             const char* peer, Reception& reception) {
    const std::string directory = ServerFunctions::getDirectory(directoryName);
    uint64_t freeBytes = 0;
    // The space check runs only when a directory exists; freeBytes is filled by it and later
    // passed to the receiver.
    bool taken = !directory.empty() &&
                 DataReception::hasEnoughFreeSpace(DataReception::targetDirectory(directory, tag), tag, peer, freeBytes);
    // Without a directory to take it the file is refused, but not for want of space.
    ServerMetrics::Refusal refusal =
        directory.empty() ? ServerMetrics::Refusal::Failed : ServerMetrics::Refusal::NoSpace;
    // The settings are filled before the working file is made, because the file is built from the
    // same durability setting and namer.
    if (taken) {
        reception.settings.durability = DataReception::durability();
        reception.settings.reserve = DataReception::minFreeSpace();
        reception.settings.freeBytes = freeBytes;
        // "OK" leaves with "FL_ACKNOWLEDZ" or "FL_FAILED____".
        reception.settings.statusWithNext = true;
        const std::string tagText = tag;
        // The tag is copied into a string because the namer keeps a copy of it and the directory
        // and may be called later during the receive.
        reception.settings.namer = [directory, tagText] { return DataReception::targetPath(directory, tagText); };
        reception.file = std::make_unique<IncomingFile>(DataReception::targetPath(directory, tag),
                                                        reception.settings.durability, reception.settings.namer);
        try {
            // Out of descriptors, say: better kept by the peer than sent for nothing.
            reception.file->open();
        } catch (FileException& e) {
            ProtocolLog::error(MSG_CANNOT_RECEIVE, ProtocolLog::text(reception.file->getTarget()));
            e.addTrace(__FILE__, __LINE__);
            debugLine(1, e.getFullText());
            // A failed open becomes a refusal of type Failed rather than an exception, so the peer
            // keeps its file.
            taken = false;
            refusal = ServerMetrics::Refusal::Failed;
        }
    }
    // Both sides would wait for ever without an answer.
    if (!taken) {
        // Example: with no directory the refusal is Failed, with too little space it is NoSpace,
        // and with a failed open it is Failed; each sends "FL_DO_NOT_SND" and logs the refusal.
        sendReply(protocol, "FL_DO_NOT_SND", peer);
        TransferLog::refused(transferPeer(*protocol, peer), tag, refusal);
        return false;
    }
    sendReply(protocol, "FL_GO_ON_____", peer);
    return true;
}

bool ServerProtocolHandler::handleDataFile(Protocol* protocol, const char* tag, const char* peer) {
    Reception reception;
    // Returns true even when refused, so the bracket's loop goes on with the peer's next tag.
    if (!prepareReception(protocol, "incoming", tag, peer, reception)) return true;
    // Timing starts after the go-ahead, so the logged duration covers the receive, the backup and
    // the acknowledgement.
    const int64_t started = nowMilliseconds();
    // A failed receive throws out of this handler, so neither the backup nor the acknowledgement
    // is sent for it.
    receiveIncomingFile(protocol, reception, tag, peer);
    DataReception::backupIncomingFile(*protocol, reception.path, tag, peer);
    // Only now: the file and its name are durable.
    sendReply(protocol, "FL_ACKNOWLEDZ", peer);
    recordStored(protocol, tag, peer, reception.path, reception.bytes, started);
    debugLine(3, "Acknowledged successful file transfer of " + std::string(tag) + " file from " + peer);
    return true;
}

bool ServerProtocolHandler::handleLicenseStatusFile(Protocol* protocol, const char* tag, const char* peer) {
    Reception reception;
    if (!prepareReception(protocol, "licensestatus", tag, peer, reception)) return true;
    const int64_t started = nowMilliseconds();
    receiveIncomingFile(protocol, reception, tag, peer);
    sendReply(protocol, "FL_ACKNOWLEDZ", peer);
    recordStored(protocol, tag, peer, reception.path, reception.bytes, started);
    debugLine(3, "Transfer of " + std::string(tag) + " file from " + peer + " was successful");
    // The move comes after the acknowledgement and the transfer line, so the log names the path
    // the file was received under.
    DataReception::moveLicenseStatusFile(reception.path);
    return true;
}

bool ServerProtocolHandler::handleProductInfoFile(Protocol* protocol, const char* tag, const char* peer) {
    Reception reception;
    if (!prepareReception(protocol, "incoming", tag, peer, reception)) return true;
    const int64_t started = nowMilliseconds();
    receiveIncomingFile(protocol, reception, tag, peer);
    sendReply(protocol, "FL_ACKNOWLEDZ", peer);
    recordStored(protocol, tag, peer, reception.path, reception.bytes, started);
    debugLine(3, "Transfer of " + std::string(tag) + " file from " + peer + " was successful");
    return true;
}

void ServerProtocolHandler::receiveIncomingFile(Protocol* protocol, Reception& reception, const std::string& tag,
                                                const std::string& peer) {
    // Every failure logs the refusal reason and tries to send "FL_FAILED____", then the caller
    // rethrows.
    const auto fail = [&](ServerMetrics::Refusal reason) {
        TransferLog::refused(transferPeer(*protocol, peer), tag, reason);
        try {
            protocol->sendType("FL_FAILED____");
        } catch (ProtocolException&) {
            // The peer is gone; the receive's failure is what counts.
        }
        debugLine(1, "Transfer of " + tag + " file from " + peer + " failed");
    };
    FileReceiver receiver(*protocol, reception.settings);
    try {
        // protocolVersion 1 selects the version-1 receive, and every other value selects version
        // 2. The receiver returns the path the file was stored under.
        reception.path = protocolVersion == 1 ? receiver.receiveVersion1(*reception.file)
                                              : receiver.receiveVersion2(*reception.file);
        reception.bytes = receiver.bytesReceived();
    } catch (FileException& e) {
        // Running out of space during the receive is logged as TooLarge; any other file error is
        // logged as Failed.
        fail(e.getCode() == FileException::FL_SPACE ? ServerMetrics::Refusal::TooLarge
                                                    : ServerMetrics::Refusal::Failed);
        ULMARO_PASS_ON(e);
    } catch (ProtocolException& e) {
        // A protocol error that comes from a checksum mismatch is logged as Checksum; other
        // protocol errors are logged as Failed.
        fail(receiver.checksumFailed() ? ServerMetrics::Refusal::Checksum : ServerMetrics::Refusal::Failed);
        ULMARO_PASS_ON(e);
    }
}

}  // namespace Ulmaro
