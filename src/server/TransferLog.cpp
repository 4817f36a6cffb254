/*
 * Records the files that clients deliver: each one is always counted into ServerMetrics, and when
 * enabled it also produces a notice whose shape depends on the line format. stored counts the file
 * and logs at once, while storedLine only adds the same message to a LogBatch with a thread id and
 * the time it was sent, leaving the count to countStored. Both build their message through
 * storedMessage. refused counts the file, then logs only in the non-classic formats. peerOf
 * gathers the address, port, host and TLS subject from a Protocol's socket.
 */
#include "server/TransferLog.h"

#include "common/FileUtils.h"
#include "logger/LogBatch.h"
#include "logger/LogCommons.h"
#include "logger/LoggerUnit.h"
#include "logger/ParamStream.h"
#include "logger/ProtocolMessages.h"
#include "network/Protocol.h"
#include "network/SocketHandle.h"
#include "platform/Clock.h"
#include "platform/Network.h"
#include "platform/TlsConnection.h"
#include "server/DataReception.h"

namespace Ulmaro {

namespace {

// "address:port", or the address alone when the port is not known.
std::string peerText(const TransferLog::Peer& peer) {
    return peer.port == 0 ? peer.address : peer.address + ":" + std::to_string(peer.port);
}

// The format is read on each call, so a change to LoggerUnit's line format shows in the next line.
bool isClassic() { return LoggerUnit::getLineFormat() == LogCommons::FORMAT_CLASSIC; }

}  // namespace

TransferLog::Peer TransferLog::peerOf(const Protocol& protocol, const std::string& host,
                                      const std::string& fallbackAddress) {
    Peer peer;
    const SocketHandle* socket = protocol.getSocket();
    // An address of 0 is treated like a missing socket: the fallback address is used and the port
    // stays 0.
    if (socket != nullptr && socket->getAddress().address != 0) {
        peer.address = Platform::dottedAddress(socket->getAddress().address);
        peer.port = socket->getAddress().port;
    } else {
        peer.address = fallbackAddress;
    }
    // The host and the certificate subject are both cut to kMaxHostBytes bytes; for example, a
    // 300-byte subject keeps its first 255.
    peer.host = host.substr(0, kMaxHostBytes);
    // tls is set only when there is a socket and its tls() is not null.
    if (const Platform::TlsConnection* tls = socket != nullptr ? socket->tls() : nullptr) {
        peer.tls = true;
        peer.certificate = tls->peerSubject().substr(0, kMaxHostBytes);
    }
    return peer;
}

void TransferLog::stored(const Peer& peer, const std::string& tag, const std::string& path, uint64_t bytes,
                         int64_t milliseconds, int32_t protocolVersion) const {
    // The count is taken before storedMessage checks enabled_, so the metrics grow even when
    // log.transfers is false.
    countStored(tag, bytes);
    int32_t number = 0;
    ParamStream params;
    if (storedMessage(peer, tag, path, bytes, milliseconds, protocolVersion, number, params)) {
        log_.notice(number, params);
    }
}

void TransferLog::storedLine(LogBatch& lines, uint32_t threadId, const Peer& peer, const std::string& tag,
                             const std::string& path, uint64_t bytes, int64_t milliseconds,
                             int32_t protocolVersion, const DateTime& sentTime) const {
    int32_t number = 0;
    ParamStream params;
    if (storedMessage(peer, tag, path, bytes, milliseconds, protocolVersion, number, params)) {
        // No count is taken here; the caller must call countStored once for the same file, or it
        // goes uncounted.
        lines.add(log_.unit(), LogCommons::NOTICE, number, params, threadId, sentTime);
    }
}

void TransferLog::countStored(const std::string& tag, uint64_t bytes) const {
    metrics_.filesReceived(kindOf(tag)).add();
    metrics_.bytesReceived().add(bytes);
    // Records the wall-clock seconds of the latest stored file.
    metrics_.lastStoredSeconds().set(Platform::currentClock().realtimeSeconds());
}

bool TransferLog::storedMessage(const Peer& peer, const std::string& tag, const std::string& path, uint64_t bytes,
                                int64_t milliseconds, int32_t protocolVersion, int32_t& number,
                                ParamStream& params) const {
    if (!enabled_) return false;
    // A negative duration is clamped to 0 before it is written unsigned; for example, -5 becomes
    // 0.
    const uint64_t took = static_cast<uint64_t>(milliseconds < 0 ? 0 : milliseconds);
    // Classic lines carry the bare address and the full path in six parameters; the other formats
    // carry the address with its port, the host, the file name only, a 1/0 TLS flag and the
    // certificate subject.
    if (isClassic()) {
        params.appendString(peer.address)
            .appendString(tag)
            .appendString(path)
            .appendUInt64(bytes)
            .appendUInt64(took)
            .appendInt(protocolVersion);
        number = ProtocolMessages::STORED;
        return true;
    }
    // An empty host reads "-": no hello named one.
    params.appendString(peerText(peer))
        .appendString(peer.host)
        .appendString(tag)
        .appendString(FileUtils::getFileName(path))
        .appendUInt64(bytes)
        .appendUInt64(took)
        .appendInt(protocolVersion)
        .appendInt(peer.tls ? 1 : 0)
        .appendString(peer.certificate);
    number = ProtocolMessages::STORED_FIELDS;
    return true;
}

void TransferLog::refused(const Peer& peer, const std::string& tag, ServerMetrics::Refusal reason) const {
    // The refusal is counted before the format and enabled checks, so it is counted even when no
    // line is written.
    metrics_.filesRefused(reason).add();
    // The classic log has no line for a refused file.
    if (isClassic() || !enabled_) return;
    ParamStream params;
    params.appendString(peerText(peer))
        .appendString(peer.host)
        .appendString(tag)
        .appendString(ServerMetrics::reasonText(reason))
        .appendInt(peer.tls ? 1 : 0)
        .appendString(peer.certificate);
    log_.notice(ProtocolMessages::REFUSED_FIELDS, params);
}

ServerMetrics::FileKind TransferLog::kindOf(const std::string& tag) {
    // The license-status and product tags are tested before the archiver types, and any other tag
    // counts as Data.
    if (tag == DataReception::kLicenseStatusTag) return ServerMetrics::FileKind::LicenseStatus;
    if (tag == DataReception::kProductInfoTag) return ServerMetrics::FileKind::Product;
    if (DataReception::isArchiverType(tag)) return ServerMetrics::FileKind::Archiver;
    return ServerMetrics::FileKind::Data;
}

}  // namespace Ulmaro
