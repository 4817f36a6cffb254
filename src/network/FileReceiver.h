#pragma once

#include <cstdint>
#include <string>

#include "logger/ParamStream.h"
#include "store/IncomingFile.h"
#include "store/UploadSettings.h"

namespace Ulmaro {

class ServerMetrics;

class Protocol;
class StreamCheckSum;

// The receiving side of one file transfer on a conversation: takes the
// size and content (version 2: the checksum first, and up to three
// transfers), writes them to a working file beside the target and makes the
// file durable under its name. The sender's status is the caller's to
// answer: "OK" once a receive returned; on a failure, the Failure says what
// to log and whether the sender waits for the status "ERROR" (reportFailure
// does both). Nothing is left under the target's name after a failure,
// which is thrown (FileException or ProtocolException).
//
// Used by the thread of its conversation only.
class FileReceiver {
public:
    // How a file received into a bare path is made durable.
    static constexpr Durability kDefaultDurability = UploadSettings::kDefaultDurability;

    // What went wrong with the file: the coded message that says so (0 for
    // none: the connection's end says it, or the caller's refusal of a size
    // the volume cannot take, FileException FL_SPACE) with its parameters,
    // and whether the sender waits for a status.
    struct Failure {
        int32_t message = 0;
        ParamStream params;
        bool statusOwed = false;
    };

    // The receives count into the metrics given (the server's); none for a
    // receiver outside a server.
    explicit FileReceiver(Protocol& protocol, ServerMetrics* metrics = nullptr)
        : protocol_(protocol), metrics_(metrics) {}
    FileReceiver(const FileReceiver&) = delete;
    FileReceiver& operator=(const FileReceiver&) = delete;

    // Size and content. Returns the path stored.
    std::string receiveVersion1(const std::string& target);
    // The checksum, then transfers until one matches it (three at most).
    std::string receiveVersion2(const std::string& target);
    // The same into a target the caller made (and may have opened already,
    // so that a file that cannot be created is refused before it is sent):
    // its durability, its names and the space it may take are the target's.
    std::string receiveVersion1(IncomingFile& file);
    std::string receiveVersion2(IncomingFile& file);

    // A whole receive of the version (1, else 2) into the target, answering
    // the sender's status: "OK", or (after the failure is logged) "ERROR"
    // where the sender waits for it. Returns the bytes stored.
    uint64_t receiveAnswered(const std::string& target, int32_t version);

    // After a receive threw: logs the failure's message and, when the sender
    // waits for it, answers "ERROR" (withNext: together with the caller's
    // next send). A send that fails is the connection's end, not thrown.
    void reportFailure(bool withNext);
    const Failure& failure() const { return failure_; }

    // The size of the file received last as announced, known before its
    // commit (0 before one).
    uint64_t bytesReceived() const { return bytes_; }
    // Whether the last receive gave up because no transfer matched its checksum.
    bool checksumFailed() const { return checksumFailed_; }

private:
    // Opens the target unless it is open, reads the size and the content
    // into it (and into the checksum when there is one). Failures are
    // recorded, clean up and throw.
    uint32_t receiveContent(IncomingFile& target, StreamCheckSum* checkSum);
    void openTarget(IncomingFile& target);
    // Puts the target in place durably.
    void commitTarget(IncomingFile& target);
    // Drops a partial target; a failed clean-up is logged (ERROR CANNOT_DELETE).
    void dropTarget(IncomingFile& target);
    // Records what the caller reports, should the receive throw.
    void fail(int32_t message, ParamStream params, bool statusOwed);

    Protocol& protocol_;
    ServerMetrics* const metrics_;
    uint64_t bytes_ = 0;
    bool checksumFailed_ = false;
    Failure failure_;
};

}  // namespace Ulmaro
