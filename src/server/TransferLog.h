#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "common/DateTime.h"
#include "common/ServerMetrics.h"
#include "network/ProtocolLog.h"

namespace Ulmaro {

class LogBatch;
class Protocol;

// What an administrator reads and counts of the files clients deliver,
// unless "log.transfers" is false: in the classic log format one NOTICE per
// stored file (peer address, tag, stored file, bytes, milliseconds, protocol
// version); in the "line" and "json" formats one line per stored or refused
// file whose fields programs read ("stored peer=... host=... type=... file=...
// bytes=... ms=... version=... tls=... cert=..." and "refused peer=...
// host=... type=... reason=... tls=... cert=..."). The files stored and
// refused are counted either way.
// Made for a connection's session with its log and switch; a value.
class TransferLog {
public:
    // The most of a hello's host name, or of a certificate's subject, a line carries.
    static constexpr size_t kMaxHostBytes = 255;

    // Who sent the file: the peer's address and port (0 when unknown), the
    // host its hello named (empty without one), whether the connection is
    // TLS and the subject of the client's certificate (empty without one).
    struct Peer {
        std::string address;
        uint16_t port = 0;
        std::string host;
        bool tls = false;
        std::string certificate;
    };

    // The lines go to the log when enabled ("log.transfers"); the files
    // count into the metrics, which must outlive it.
    TransferLog(ProtocolLog log, bool enabled, ServerMetrics& metrics)
        : log_(std::move(log)), enabled_(enabled), metrics_(metrics) {}

    // The peer of a conversation whose hello named the host (empty for
    // none); fallbackAddress serves when its socket has no address (a
    // conversation on a socket it did not accept).
    static Peer peerOf(const Protocol& protocol, const std::string& host, const std::string& fallbackAddress = "");

    // A file was stored and acknowledged.
    void stored(const Peer& peer, const std::string& tag, const std::string& path, uint64_t bytes,
                int64_t milliseconds, int32_t protocolVersion) const;
    // stored's line alone, added to lines written together on another
    // thread, with the id of the thread that received the file and stamped
    // when its reply went out; and the count alone, for a file whose line
    // went that way.
    void storedLine(LogBatch& lines, uint32_t threadId, const Peer& peer, const std::string& tag,
                    const std::string& path, uint64_t bytes, int64_t milliseconds, int32_t protocolVersion,
                    const DateTime& sentTime) const;
    void countStored(const std::string& tag, uint64_t bytes) const;
    // A file was refused for this reason (which a line writes as the
    // metrics label it: no_space, failed, checksum, budget).
    void refused(const Peer& peer, const std::string& tag, ServerMetrics::Refusal reason) const;
    // The kind a file of the tag is counted as.
    static ServerMetrics::FileKind kindOf(const std::string& tag);

private:
    // The message and its parameters of stored's line; false when lines are off.
    bool storedMessage(const Peer& peer, const std::string& tag, const std::string& path, uint64_t bytes,
                       int64_t milliseconds, int32_t protocolVersion, int32_t& number, ParamStream& params) const;

    ProtocolLog log_;
    bool enabled_;
    ServerMetrics& metrics_;
};

}  // namespace Ulmaro
