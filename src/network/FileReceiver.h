#pragma once

#include <cstdint>
#include <exception>
#include <string>

#include "common/ServerMetrics.h"
#include "common/Status.h"
#include "store/IncomingFile.h"
#include "store/UploadSettings.h"

namespace Ulmaro {

class Exception;
class ParamStream;
class Protocol;
class StreamCheckSum;

// The receiving side of one file transfer on a conversation: takes the
// size and content (version 2: the checksum first, and up to three
// transfers), writes them to a working file beside the target and makes the
// file durable under its name. A failure's coded line is written where the
// failure is decided, here; the sender's status is the caller's to answer:
// "OK" once a receive returned, "ERROR" after a failure that owes it.
// Nothing is left under the target's name after a failure, which is thrown
// (FileException or ProtocolException) or, from receive(), returned.
//
// Used by the thread of its conversation only.
class FileReceiver {
public:
    // How a file received into a bare path is made durable.
    static constexpr Durability kDefaultDurability = UploadSettings::kDefaultDurability;

    // How a receive ended. Ok: path is the path stored. Otherwise status
    // says why, with the thrown exception's full text; refusal is the reason
    // it counts as; told whether it is said already (its coded line written
    // here, or, for a size the volume cannot take, left to the caller's
    // refusal line), else the connection's end says it; statusOwed whether
    // the sender waits for the status "ERROR" (answerFailure sends it).
    struct Received {
        Status status;
        std::string path;
        ServerMetrics::Refusal refusal = ServerMetrics::Refusal::Failed;
        bool told = false;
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
    // The receive of the version (1, else 2) into the target, its failure
    // returned instead of thrown; no status is answered.
    Received receive(IncomingFile& file, int32_t version);

    // A whole receive of the version (1, else 2) into the target, answering
    // the sender's status: "OK", or (after the failure is logged) "ERROR"
    // where the sender waits for it. Returns the bytes stored.
    uint64_t receiveAnswered(const std::string& target, int32_t version);

    // After a receive failed: answers "ERROR" when the sender waits for it
    // (withNext: together with the caller's next send). A send that fails is
    // the connection's end, not thrown.
    void answerFailure(const Received& failure, bool withNext);

    // The size of the file received last as announced, known before its
    // commit (0 before one).
    uint64_t bytesReceived() const { return bytes_; }
private:
    // A failure decided here, thrown past the steps of a receive to its
    // entry: what the caller gets, and the exception that the receive
    // functions throw on.
    struct Failed {
        Received received;
        std::exception_ptr thrown;
    };

    // The steps throw Failed.
    std::string receiveSteps(IncomingFile& file, int32_t version);
    std::string receiveSteps1(IncomingFile& file);
    std::string receiveSteps2(IncomingFile& file);
    // Opens the target unless it is open, reads the size and the content
    // into it (and into the checksum when there is one). Failures clean up
    // and throw.
    uint32_t receiveContent(IncomingFile& target, StreamCheckSum* checkSum);
    void openTarget(IncomingFile& target);
    // Puts the target in place durably.
    void commitTarget(IncomingFile& target);
    // Drops a partial target; a failed clean-up is logged (ERROR CANNOT_DELETE).
    void dropTarget(IncomingFile& target);
    // Inside the handler of inFlight: logs the coded message (0: none) and
    // throws the failure with the exception in flight.
    [[noreturn]] void fail(const Exception& inFlight, int32_t message, const ParamStream& params, bool statusOwed);
    // What the caller gets of a failure that e says.
    static Received failed(const Exception& e, ServerMetrics::Refusal refusal, bool told, bool statusOwed);

    Protocol& protocol_;
    ServerMetrics* const metrics_;
    uint64_t bytes_ = 0;
};

}  // namespace Ulmaro
