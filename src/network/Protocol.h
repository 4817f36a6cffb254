#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "network/SocketHandle.h"

namespace Ulmaro {

class IncomingFile;
class OutgoingFile;
class StreamCheckSum;

// One conversation with one peer in the product's message protocol. On the
// wire, for both directions and both sides:
//   tag     13 bytes 'A'-'Z', '0'-'9', '_', no length, no terminator;
//   scalar  a signed 32-bit integer, most significant byte first;
//   string  a scalar length n, then n bytes, no terminator;
//   file    a scalar size n, then n bytes; version 2 first agrees on the
//           checksum of the content and repeats the transfer while it differs.
// Every send and receive throws ProtocolException on failure; a peer that
// closes in the middle of a message ends the receive with PR_RECEIVE.
class Protocol {
public:
    static constexpr size_t kTypeLength = 13;
    // Strings longer than "protocol.network.max-string-length" (this when
    // the key is missing or not positive) are refused before any is read.
    static constexpr int32_t kDefaultMaxStringLength = 1024 * 1024;
    // Free space a received file must leave on its volume.
    static constexpr uint64_t kFreeSpaceReserve = 1024 * 1024;

    // A conversation over a socket someone else owns.
    explicit Protocol(SocketHandle* socket);
    // A conversation with a socket of its own, not yet connected.
    Protocol();
    // Closes the socket if open; deletes it if owned.
    virtual ~Protocol();
    Protocol(const Protocol&) = delete;
    Protocol& operator=(const Protocol&) = delete;

    // Connects the own socket to "protocol.network.server-name" and
    // "protocol.network.server-port"; false (after a coded warning) when it
    // cannot, or when either is not configured.
    bool connect();

    // The tag unchanged, or FATAL 15 and PR_TYPE_LENGTH for any other length than 13.
    static const char* checkType(const char* type);
    void sendType(const char* type);
    // The tag, or a printable rendering of bytes that are no tag.
    std::string receiveType();
    // True, or PR_TYPE naming both tags.
    bool expectType(const char* type);
    void sendScalar(int32_t value);
    int32_t receiveScalar();
    void sendString(const std::string& text);
    std::string receiveString();

    // The checksum of the file's content (a gzip file decompressed); false
    // when it cannot be read.
    static bool getCheckSum(const std::string& path, uint64_t& sum);

    // Version 1: size, content, then the receiver's "OK" or "ERROR".
    bool sendFile(const std::string& path);
    void receiveFile(const std::string& target);
    // Version 2: checksum first, then up to three transfers.
    bool sendFileV2(const std::string& path);
    void receiveFileV2(const std::string& target);

    SocketHandle* getSocket() const { return socket_; }
    // Ends the connection: for a side that cannot deliver what its peer
    // waits for, so that neither waits for ever.
    void closeConnection();

private:
    // Sends every byte or throws PR_SEND.
    void sendAll(const char* data, size_t count);
    // Receives exactly count bytes; a peer that closes first gives PR_RECEIVE.
    void receiveExactly(char* data, size_t count, const char* where);
    int32_t maxStringLength() const;

    // One transfer: size and content, then the receiver's status. Failures
    // are logged and thrown.
    std::string transmit(const std::string& path, bool versionOne);
    // The file's bytes after its size; false when a send failed (the error
    // number in sendError).
    bool sendContent(OutgoingFile& source, const char* where, uint64_t& sent, int32_t& sendError);
    // Opens the target, reads the size and the content into it (and into the
    // checksum when there is one). Failures answer "ERROR" where the peer
    // expects one, clean up and throw.
    void receiveContent(IncomingFile& target, StreamCheckSum* checkSum);
    void openTarget(IncomingFile& target);
    // Puts the target in place and answers "OK" ("ERROR" when it cannot).
    void commitTarget(IncomingFile& target);
    // Drops a partial target; a failed clean-up is logged (ERROR 39).
    void dropTarget(IncomingFile& target);

    SocketHandle* socket_;
    bool ownsSocket_;
};

}  // namespace Ulmaro
