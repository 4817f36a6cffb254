#pragma once

#include <cstdint>
#include <limits>
#include <string>

#include "store/GroupCommit.h"
#include "store/IncomingFile.h"

namespace Ulmaro {

class Protocol;
class StreamCheckSum;

// The receiving side of one file transfer on a conversation: takes the
// size and content (version 2: the checksum first, and up to three
// transfers), writes them to a working file beside the target, makes the
// file durable under its name and only then answers the sender's status
// "OK"; "ERROR" when it cannot be written or made durable. On any failure
// nothing is left under the target's name, and the failure is thrown
// (FileException or ProtocolException).
//
// Used by the thread of its conversation only.
class FileReceiver {
public:
    // Free space a received file must leave on its volume.
    static constexpr uint64_t kDefaultReserve = 1024 * 1024 + 5120;
    static constexpr uint64_t kNotMeasured = std::numeric_limits<uint64_t>::max();
    static constexpr Durability kDefaultDurability = Durability::Batch;

    struct Settings {
        Durability durability = kDefaultDurability;
        // A file must leave more than this free: refused with "ERROR" before
        // a byte of it is written otherwise.
        uint64_t reserve = kDefaultReserve;
        // The free bytes of the target's volume, when the caller measured
        // them for this file already; otherwise they are measured here.
        uint64_t freeBytes = kNotMeasured;
        // Without a namer the target is replaced when it exists; with one,
        // a taken name is never touched and the namer gives the next.
        IncomingFile::Namer namer;
        // The final "OK" waits to leave with the caller's next send (its
        // reply on the file), so that both go out in one.
        bool statusWithNext = false;
    };

    explicit FileReceiver(Protocol& protocol) : protocol_(protocol) {}
    FileReceiver(Protocol& protocol, Settings settings) : protocol_(protocol), settings_(std::move(settings)) {}
    FileReceiver(const FileReceiver&) = delete;
    FileReceiver& operator=(const FileReceiver&) = delete;

    // Size and content, then the status. Returns the path stored.
    std::string receiveVersion1(const std::string& target);
    // The checksum, then transfers until one matches it (three at most).
    std::string receiveVersion2(const std::string& target);
    // The same into a target the caller made (and may have opened already,
    // so that a file that cannot be created is refused before it is sent).
    std::string receiveVersion1(IncomingFile& file);
    std::string receiveVersion2(IncomingFile& file);

    // The size of the stored file as announced (0 before one is stored).
    uint64_t bytesReceived() const { return bytes_; }
    // Whether the last receive gave up because no transfer matched its checksum.
    bool checksumFailed() const { return checksumFailed_; }
    // Whether the file fits: more than size plus the reserve are free.
    static bool fits(uint64_t freeBytes, uint64_t size, uint64_t reserve);

private:
    // Opens the target unless it is open, reads the size and the content
    // into it (and into the checksum when there is one). Failures answer
    // "ERROR" where the peer expects one, clean up and throw.
    uint32_t receiveContent(IncomingFile& target, StreamCheckSum* checkSum);
    void openTarget(IncomingFile& target);
    // Puts the target in place durably and answers "OK" ("ERROR" when it cannot).
    void commitTarget(IncomingFile& target);
    // Drops a partial target; a failed clean-up is logged (ERROR 39).
    void dropTarget(IncomingFile& target);

    Protocol& protocol_;
    const Settings settings_;
    uint64_t bytes_ = 0;
    bool checksumFailed_ = false;
};

}  // namespace Ulmaro
