#pragma once

#include <cstdint>
#include <string>

namespace Ulmaro {

class IncomingFile;
class Protocol;
class StreamCheckSum;

// The receiving side of one file transfer on a conversation: takes the
// size and content (version 2: the checksum first, and up to three
// transfers), writes them to a working file beside the target, puts it in
// place and answers the sender's status: "OK" only once the file is in
// place; "ERROR" when it cannot be written or put in place. On any failure
// nothing is left under the target's name, and the failure is thrown
// (FileException or ProtocolException).
//
// Used by the thread of its conversation only.
class FileReceiver {
public:
    // Free space a received file must leave on its volume.
    static constexpr uint64_t kFreeSpaceReserve = 1024 * 1024;

    explicit FileReceiver(Protocol& protocol) : protocol_(protocol) {}
    FileReceiver(const FileReceiver&) = delete;
    FileReceiver& operator=(const FileReceiver&) = delete;

    // Size and content, then the status. Returns the bytes stored.
    uint64_t receiveVersion1(const std::string& target);
    // The checksum, then transfers until one matches it (three at most).
    // Returns the bytes of the transfer stored.
    uint64_t receiveVersion2(const std::string& target);

private:
    // Opens the target, reads the size and the content into it (and into the
    // checksum when there is one) and returns the size. Failures answer
    // "ERROR" where the peer expects one, clean up and throw.
    uint32_t receiveContent(IncomingFile& target, StreamCheckSum* checkSum);
    void openTarget(IncomingFile& target);
    // Puts the target in place and answers "OK" ("ERROR" when it cannot).
    void commitTarget(IncomingFile& target);
    // Drops a partial target; a failed clean-up is logged (ERROR 39).
    void dropTarget(IncomingFile& target);

    Protocol& protocol_;
};

}  // namespace Ulmaro
