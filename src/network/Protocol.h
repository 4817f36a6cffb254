#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/SmartPointer.h"
#include "network/ProtocolLog.h"
#include "network/SocketHandle.h"
#include "platform/TlsContext.h"

namespace Ulmaro {

class BatchFeed;
class OutgoingFile;

// One conversation with one peer in the product's message protocol. On the
// wire, for both directions and both sides:
//   tag     13 bytes 'A'-'Z', '0'-'9', '_', no length, no terminator;
//   scalar  a signed 32-bit integer, most significant byte first;
//   string  a scalar length n, then n bytes, no terminator;
//   file    a scalar size n, then n bytes; version 2 first agrees on the
//           checksum of the content and repeats the transfer while it differs.
// Every send and receive throws ProtocolException on failure; a peer that
// closes in the middle of a message ends the receive with PR_RECEIVE. A
// conversation logs where its socket does.
//
// A conversation is used by one thread at a time; the batch senders may run
// on several threads at once, each with a conversation of its own.
class Protocol {
public:
    static constexpr size_t kTypeLength = 13;
    // Strings longer than this are refused before any of them is read,
    // unless the conversation was given another limit.
    static constexpr int32_t kDefaultMaxStringLength = 1024 * 1024;

    // Results of the batch senders.
    enum BatchResult : int32_t {
        BATCH_SENT = 0,
        BATCH_NO_CONNECTION = 3,
        BATCH_NO_FILES = 4,
        BATCH_PROTOCOL_ERROR = 5,
        BATCH_NO_VERSION_2 = 6,
        BATCH_OTHER_ERROR = 7,
    };

    // The server a batch of files goes to, as the server's settings name
    // it, and where the batch logs.
    struct Upstream {
        ProtocolLog log;
        // No host, or port 0: there is no upstream server and nothing is tried.
        std::string host;
        uint16_t port = 0;
    };

    // A conversation over a socket someone else owns.
    explicit Protocol(SocketHandle* socket);
    // A conversation with a socket of its own, not yet connected.
    explicit Protocol(ProtocolLog log = ProtocolLog());
    // Closes the socket if open; deletes it if owned.
    virtual ~Protocol();
    Protocol(const Protocol&) = delete;
    Protocol& operator=(const Protocol&) = delete;

    // Connects the own socket to the upstream server; false (after a coded
    // warning) when it cannot, or when there is none (no host or port 0).
    // With a TLS context the handshake follows, and a server that fails its
    // checks is refused (ERROR TLS_REFUSED says why).
    bool connect(const std::string& host, uint16_t port, std::shared_ptr<const Platform::TlsContext> tls = nullptr);

    // The longest string a receive takes (positive).
    void setMaxStringLength(int32_t bytes) { maxStringLength_ = bytes > 0 ? bytes : kDefaultMaxStringLength; }
    const ProtocolLog& log() const { return socket_->log(); }

    // The tag unchanged, or FATAL TEXT (to the log given) and PR_TYPE_LENGTH
    // for any other length than 13.
    static const char* checkType(const char* type, const ProtocolLog& log = ProtocolLog());
    void sendType(const char* type);
    // The tag, or a printable rendering of bytes that are no tag.
    std::string receiveType();
    // True, or PR_TYPE naming both tags.
    bool expectType(const char* type);
    void sendScalar(int32_t value);
    int32_t receiveScalar();
    void sendString(const std::string& text);
    // The string goes out with the next send, in one send with it, or
    // before the next receive, whichever comes first.
    void sendStringWithNext(const std::string& text);
    std::string receiveString();
    // The bytes of sendStringWithNext(text) followed by sendType(type).
    static std::string stringThenType(const std::string& text, const char* type);
    // Bytes encoded already (the rest of a reply begun elsewhere), after
    // what waits to go with them; PR_SEND when a send fails.
    void sendEncoded(const char* data, size_t count) { sendAll(data, count); }

    // The checksum of the file's content (a gzip file decompressed); false
    // when it cannot be read.
    static bool getCheckSum(const std::string& path, uint64_t& sum, const ProtocolLog& log = ProtocolLog());

    // Version 1: size, content, then the receiver's "OK" or "ERROR".
    bool sendFile(const std::string& path);
    // Version 2: checksum first, then up to three transfers.
    bool sendFileV2(const std::string& path);
    // The receiving sides are FileReceiver's.

    // Upload data files of one type to the upstream server over one
    // connection of their own, in protocol version 1 or 2. A file is deleted
    // only when acknowledged after a complete transfer and deleteAfter is
    // set; one whose transfer throws is moved aside to ".problem" and ends
    // the batch. Returns a BatchResult. The paths the server acknowledged
    // after a complete transfer are appended to acknowledged when given.
    static int32_t sendFiles(const Upstream& upstream, const std::vector<std::string>& paths, const char* type,
                             bool deleteAfter, std::vector<std::string>* acknowledged = nullptr);
    static int32_t sendFilesV2(const Upstream& upstream, const std::vector<std::string>& paths, const char* type,
                               bool deleteAfter, std::vector<std::string>* acknowledged = nullptr);
    // One connection of a batch upload (in TLS when a context is given),
    // offering the files its feed gives until the feed has none: the
    // conversation of sendFiles or sendFilesV2. A server that answers "do
    // not send" stops the feed.
    static int32_t sendBatch(const Upstream& upstream, BatchFeed& feed, const char* type, bool deleteAfter,
                             int32_t version, std::vector<std::string>* acknowledged,
                             std::shared_ptr<const Platform::TlsContext> tls = nullptr);

    // Deletes a sent file the upstream server acknowledged; a failure is
    // logged as an ERROR.
    static void deleteSent(const std::string& path, const ProtocolLog& log);

    SocketHandle* getSocket() const { return socket_; }
    // Ends the connection: for a side that cannot deliver what its peer
    // waits for, so that neither waits for ever.
    void closeConnection();

    // At most count bytes of what has arrived, left in the connection's
    // buffer until its next receive; got is 0 when the peer closed the
    // connection. A transfer makes the buffer its receive block first.
    const char* receiveArrived(size_t count, size_t& got);

private:
    // Receives exactly count bytes; a peer that closes first gives
    // PR_RECEIVE naming where.
    void receiveExactly(char* data, size_t count, const char* where);
    // Sends every byte (after what waits to go with it) or throws PR_SEND.
    void sendAll(const char* data, size_t count);
    void flushPending();

    // One transfer: size and content, then the receiver's status. Failures
    // are logged and thrown.
    std::string transmit(const std::string& path, bool versionOne);
    // The file's bytes after its size; false when a send failed (the error
    // number in sendError).
    bool sendContent(OutgoingFile& source, const char* where, uint64_t& sent, int32_t& sendError);

    // A server that refused this side's certificate after the handshake
    // (TLS 1.3 tells it with the first reply): ERROR TLS_REFUSED, true.
    bool reportTlsRefusal() const;
    // One file of a batch, from its offer (sent already when offered) to the
    // reply on its transfer; false when the server takes no more files.
    // After a complete transfer, offerNext (when given) says whether the
    // next file is offered before this one's acknowledgement is read.
    bool offerFile(const std::string& path, const char* type, bool deleteAfter, int32_t version, int32_t& phase,
                   std::vector<std::string>* acknowledged, BatchFeed& feed, bool offered,
                   const std::function<bool()>& offerNext);

    SocketHandle* socket_;
    bool ownsSocket_;
    int32_t maxStringLength_ = kDefaultMaxStringLength;
    // Bytes to go out with the next send.
    std::string pending_;
};

}  // namespace Ulmaro
