/*
 * Carries the framed conversation with the upstream server over one socket: tags of kTypeLength
 * bytes, 32-bit scalars sent most significant byte first, length-prefixed strings, and whole file
 * transfers with their status replies. Bytes may wait in pending_ so that a string leaves in the
 * same send as the next tag; every receive and the destructor flush pending_ first, so the peer
 * never waits for bytes still held here. sendBatch drives a batch: it connects, exchanges the
 * opening tags of version 1 or 2, and offers each file a BatchFeed yields through offerFile, which
 * runs sendFile or sendFileV2 and transmit; the closing tags follow. Failures travel up as
 * ProtocolException to sendBatch, which turns them into a BatchResult and coded messages chosen by
 * the phase they hit.
 */
#include "network/Protocol.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>

#include "common/Exception.h"
#include "common/FileException.h"
#include "common/FileFactory.h"
#include "common/FileOps.h"
#include "common/FileUtils.h"
#include "common/ProtocolException.h"
#include "common/StopRequest.h"
#include "common/StringUtils.h"
#include "logger/ConfigKeys.h"
#include "logger/LoggerUnit.h"
#include "logger/ProtocolMessages.h"
#include "network/BatchFeed.h"
#include "network/CheckSum.h"
#include "network/ReceivePace.h"
#include "network/OutgoingFile.h"
#include "network/SocketOps.h"

namespace Ulmaro {

namespace {

// The largest piece handled at once: a socket send, a file read, a string or exact receive, and a
// checksum read.
constexpr size_t kBlock = 65536;
// How often sendFileV2 transmits a file again after the receiver answers RESEND, before setting
// the file aside.
constexpr int kSendAttempts = 999;

// Ends the connection when its scope is left by an exception: the receiver
// may be waiting for bytes that will not come.
class CloseOnFailure {
public:
    // Counts the exceptions already in flight, so the destructor closes only when a newer one is
    // unwinding through this guard; a normal scope end leaves the connection open.
    explicit CloseOnFailure(Protocol& protocol) : protocol_(protocol), exceptions_(std::uncaught_exceptions()) {}
    ~CloseOnFailure() {
        if (std::uncaught_exceptions() <= exceptions_) return;
        try {
            protocol_.closeConnection();
        } catch (...) {
            // A destructor lets nothing escape; the failure in flight is the one to tell.
        }
    }
    CloseOnFailure(const CloseOnFailure&) = delete;
    CloseOnFailure& operator=(const CloseOnFailure&) = delete;

private:
    Protocol& protocol_;
    const int exceptions_;
};

// Capital letters, digits and underscore only; a received tag with any other byte is rendered by
// renderType instead.
bool isTagCharacter(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }

// Bytes that are no tag, legible in logs: each byte as itself, or '*' below
// 32, then its hexadecimal digits.
std::string renderType(const unsigned char* bytes) {
    std::string text;
    for (size_t i = 0; i < Protocol::kTypeLength; ++i) text += bytes[i] >= 32 ? static_cast<char>(bytes[i]) : '*';
    text += " {hex:";
    static const char kDigits[] = "0123456789ABCDEF";
    for (size_t i = 0; i < Protocol::kTypeLength; ++i) {
        // The high digit is left out below 16, so byte 10 shows as A and byte 65 as 41, and the
        // digits of neighbouring bytes run together.
        if (bytes[i] >= 16) text += kDigits[bytes[i] >> 4];
        text += kDigits[bytes[i] & 15];
    }
    return text + "}";
}

// The parameters of the coded connection messages: host, then port.
ParamStream hostAndPort(const SocketHandle& socket) {
    ParamStream params;
    params.appendString(socket.getHost()).appendInt(socket.getPort());
    return params;
}

}  // namespace

// Uses a socket the caller owns; the destructor closes it if still open but never deletes it.
Protocol::Protocol(SocketHandle* socket) : socket_(socket), ownsSocket_(false) {
    log().debug(4, "Created protocol instance for socket");
}

// Makes and owns its socket, named "Auto" followed by the last four characters of the socket's own
// name.
Protocol::Protocol(ProtocolLog log) : socket_(new SocketHandle(std::move(log))), ownsSocket_(true) {
    const std::string name = socket_->getName();
    socket_->setName("Auto" + name.substr(name.size() - 4));
    this->log().debug(4, "Created protocol instance");
}

Protocol::~Protocol() {
    try {
        log().debug(4, "Destroying protocol instance");
        if (socket_->isOpen()) {
            // Held bytes go out before the close, so a queued string still reaches the peer.
            flushPending();
            socket_->close();
        }
    } catch (...) {
        // A destructor has no one to tell.
    }
    // Only a socket made by this instance is deleted.
    if (ownsSocket_) delete socket_;
}

bool Protocol::connect(const std::string& host, uint16_t port, std::shared_ptr<const Platform::TlsContext> tls) {
    const ProtocolLog& log = this->log();
    // Host and port are stored first, even when unusable, so the warnings below name what was
    // tried.
    socket_->setHost(host);
    socket_->setPort(port);
    // Without both there is nowhere to go; port 0 is never tried.
    if (host.empty() || port == 0) {
        log.debug(1, "Protocol::connect: No upstream server: " + quoted(ConfigKeys::kProtocolNetworkServerName) +
                         ", or " + quoted(ConfigKeys::kProtocolNetworkUpstreamPort) + " and " +
                         quoted(ConfigKeys::kProtocolNetworkServerPort) + ", are not set");
        log.warning(ProtocolMessages::CANNOT_CONNECT, hostAndPort(*socket_));
        return false;
    }
    switch (SocketOps::connect(*socket_)) {
        case SocketOps::CONNECTED: {
            log.debug(4, "Connected to " + quoted(host));
            // Without a context the connection stays plain.
            if (!tls) return true;
            Platform::TlsFailure failure = Platform::TlsFailure::None;
            std::string why;
            if (SocketOps::startTls(*socket_, std::move(tls), SocketOps::kConnectTimeoutMilliseconds, failure, why) ==
                0) {
                if (log.wants(4)) log.debug(4, "TLS with " + quoted(host) + ": " + socket_->tls()->protocolVersion());
                return true;
            }
            ParamStream params = hostAndPort(*socket_);
            params.appendString(why);
            log.error(ProtocolMessages::TLS_REFUSED, params);
            // A failed handshake closes the socket, so the caller never holds a half-set-up
            // connection.
            socket_->close();
            return false;
        }
        case SocketOps::HOST_NOT_RESOLVED:
            log.warning(ProtocolMessages::HOST_NOT_RESOLVED, hostAndPort(*socket_));
            return false;
        case SocketOps::NO_SOCKET: log.warning(ProtocolMessages::NO_SOCKET, hostAndPort(*socket_)); return false;
        // Any other outcome of SocketOps::connect is reported as a connection that could not be
        // made.
        default: log.warning(ProtocolMessages::CANNOT_CONNECT, hostAndPort(*socket_)); return false;
    }
}

// Returns type unchanged when it is exactly kTypeLength characters; otherwise, null included as
// empty, it logs a fatal message and throws PR_TYPE_LENGTH, so it never returns a wrong tag.
const char* Protocol::checkType(const char* type, const ProtocolLog& log) {
    const std::string tag = type != nullptr ? type : "";
    if (tag.size() == kTypeLength) return type;
    log.fatal(ProtocolMessages::TEXT, ProtocolLog::text("Invalid type length for type " + quoted(tag)));
    ULMARO_THROW(ProtocolException, ProtocolException::PR_TYPE_LENGTH, tag);
}

void Protocol::sendType(const char* type) {
    // Thirteen bytes are read from the tag: a shorter one is refused first.
    if (type == nullptr || std::strlen(type) != kTypeLength) checkType(type, log());
    try {
        sendAll(type, kTypeLength);
    } catch (ProtocolException&) {
        log().debug(1, "throwing ProtocolException");
        ULMARO_THROW(ProtocolException, ProtocolException::PR_SEND, "");
    }
    if (log().wants(5)) log().debug(5, "Sent type " + quoted(type));
}

std::string Protocol::receiveType() {
    flushPending();
    const ReceivePace::Message message(socket_->pace());
    unsigned char bytes[kTypeLength];
    int32_t got = 0;
    try {
        // The first read may deliver fewer than kTypeLength bytes; receiveExactly fetches the
        // rest, and a close partway through throws PR_RECEIVE.
        SocketOps::receiveBuffer(*socket_, bytes, kTypeLength, got);
        // An orderly end between messages is not an error of the conversation.
        if (got == 0) {
            ULMARO_THROW(ProtocolException, ProtocolException::PR_SOCKET_CLOSED,
                         "Protocol::receiveType: The peer closed the connection");
        }
        receiveExactly(reinterpret_cast<char*>(bytes) + got, kTypeLength - static_cast<size_t>(got),
                       "Protocol::receiveType");
    } catch (ProtocolException& e) {
        ULMARO_PASS_ON(e);
    }
    const bool isTag = std::all_of(bytes, bytes + kTypeLength, isTagCharacter);
    // A rendered reply holds spaces and lowercase letters, so it never equals an expected tag, yet
    // stays legible in the error text.
    std::string type = isTag ? std::string(reinterpret_cast<const char*>(bytes), kTypeLength) : renderType(bytes);
    if (log().wants(5)) log().debug(5, "Received type " + quoted(type));
    return type;
}

// Returns true or throws PR_TYPE naming both tags; it never returns false.
bool Protocol::expectType(const char* type) {
    const std::string received = receiveType();
    const std::string expected = type != nullptr ? type : "";
    if (received == expected) return true;
    ULMARO_THROW(ProtocolException, ProtocolException::PR_TYPE,
                 "Received protocol type " + quoted(received) + ", expected " + quoted(expected) + ".");
}

namespace {

// Most significant byte first: 258 becomes the bytes 00 00 01 02.
void appendScalar(std::string& out, uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((value >> shift) & 0xFF);
}

}  // namespace

void Protocol::sendScalar(int32_t value) {
    std::string bytes;
    // A negative value goes as its 32-bit two's complement pattern.
    appendScalar(bytes, static_cast<uint32_t>(value));
    sendAll(bytes.data(), bytes.size());
    if (log().wants(5)) log().debug(5, "Sent scalar = " + std::to_string(value));
}

int32_t Protocol::receiveScalar() {
    flushPending();
    const ReceivePace::Message message(socket_->pace());
    int32_t value = 0;
    bool received = false;
    try {
        received = SocketOps::receiveInteger(*socket_, value);
    } catch (ProtocolException& e) {
        ULMARO_PASS_ON(e);
    }
    // A false return without an exception also ends the conversation, as PR_RECEIVE.
    if (!received) ULMARO_THROW(ProtocolException, ProtocolException::PR_RECEIVE, "");
    if (log().wants(5)) log().debug(5, "Received scalar = " + std::to_string(value));
    return value;
}

void Protocol::sendString(const std::string& text) {
    // The length and the text leave in one send.
    std::string message;
    // Four bytes for the length prefix, then the text.
    message.reserve(4 + text.size());
    appendScalar(message, static_cast<uint32_t>(text.size()));
    message += text;
    sendAll(message.data(), message.size());
    if (log().wants(5)) {
        log().debug(5, "Sent scalar = " + std::to_string(text.size()));
        log().debug(5, "Sent string = " + quoted(text));
    }
}

// Only queues length and text in pending_; they leave with the next send, or are flushed by the
// next receive or the destructor.
void Protocol::sendStringWithNext(const std::string& text) {
    appendScalar(pending_, static_cast<uint32_t>(text.size()));
    pending_ += text;
    if (log().wants(5)) log().debug(5, "Sent string = " + quoted(text) + " (with what follows)");
}

// Builds a string followed by a tag without sending anything; checkType throws on a tag of the
// wrong length before it is appended.
std::string Protocol::stringThenType(const std::string& text, const char* type) {
    std::string bytes;
    appendScalar(bytes, static_cast<uint32_t>(text.size()));
    bytes += text;
    bytes.append(checkType(type), kTypeLength);
    return bytes;
}

void Protocol::flushPending() {
    if (pending_.empty()) return;
    std::string bytes;
    // pending_ is emptied before the send, so sendAll does not prepend the same bytes a second
    // time.
    bytes.swap(pending_);
    sendAll(bytes.data(), bytes.size());
}

std::string Protocol::receiveString() {
    const ReceivePace::Message message(socket_->pace());
    uint32_t length = 0;
    try {
        // Read as unsigned, so a received -1 becomes 4294967295 and meets the limit check as that
        // number.
        length = static_cast<uint32_t>(receiveScalar());
    } catch (ProtocolException& e) {
        ULMARO_PASS_ON(e);
    }
    const auto limit = static_cast<uint32_t>(maxStringLength_);
    // Nothing is taken on trust from the peer's number: a longer string ends
    // the conversation before a byte of it is read.
    if (length > limit) {
        closeConnection();
        ULMARO_THROW(ProtocolException, ProtocolException::PR_RECEIVE,
                     "Protocol::receiveString: A string of " + std::to_string(length) +
                         " bytes is longer than the limit of " + std::to_string(limit) + " bytes");
    }
    std::string text;
    try {
        while (text.size() < length) {
            const size_t have = text.size();
            // The buffer grows by at most kBlock a step, so memory follows the bytes that came
            // rather than the announced length: a peer announcing 1 MiB and sending 10 bytes costs
            // at most 64 KiB.
            const size_t want = std::min<size_t>(kBlock, length - have);
            text.resize(have + want);
            int32_t got = 0;
            SocketOps::receiveBuffer(*socket_, text.data() + have, static_cast<int32_t>(want), got);
            // Cut back to what arrived, so the size always counts received bytes.
            text.resize(have + static_cast<size_t>(got));
            if (got == 0) {
                ULMARO_THROW(ProtocolException, ProtocolException::PR_RECEIVE,
                             "Protocol::receiveString: The connection closed after " + std::to_string(have) + " of " +
                                 std::to_string(length) + " bytes");
            }
        }
    } catch (ProtocolException& e) {
        ULMARO_PASS_ON(e);
    }
    if (log().wants(5)) log().debug(5, "Received string " + quoted(text));
    return text;
}

// Reads the whole file in kBlock pieces into a CheckSum; an open or read failure returns false
// with sum unchanged instead of throwing.
bool Protocol::getCheckSum(const std::string& path, uint64_t& sum, const ProtocolLog& log) {
    log.debug(5, "Protocol::getCheckSum: Getting checksum for file " + quoted(path));
    SmartPointer<FileBase> file = FileFactory::getFile(path);
    try {
        file->open(FileBase::ACCESS_READ);
    } catch (FileException&) {
        log.debug(1, "Protocol::getCheckSum:    Failed to open the file - failed to get checksum");
        return false;
    }
    CheckSum checkSum;
    try {
        std::unique_ptr<char[]> block(new char[kBlock]);
        while (!file->isEof()) {
            const int64_t got = file->read(block.get(), static_cast<int64_t>(kBlock));
            // A read that yields nothing ends the sum as the end of the file does.
            if (got <= 0) break;
            checkSum.add(block.get(), static_cast<size_t>(got));
        }
        file->close();
    } catch (FileException&) {
        try {
            file->close();
        } catch (FileException&) {
            // Reading only: nothing to put right.
        }
        log.debug(1, "Protocol::getCheckSum:    Failed to read from the file - failed to get checksum");
        return false;
    }
    sum = checkSum.value();
    log.debug(5, "Protocol::getCheckSum:    Got checksum (" + std::to_string(sum) + ") from file " + quoted(path));
    return true;
}

void Protocol::closeConnection() {
    // Only an open socket is closed, so a second call does nothing.
    if (socket_->isOpen()) socket_->close();
}

void Protocol::sendAll(const char* data, size_t count) {
    // What waits to go with the next send leaves first, in the same send.
    std::string joined;
    if (!pending_.empty()) {
        joined.swap(pending_);
        joined.append(data, count);
        data = joined.data();
        count = joined.size();
    }
    // A send may take fewer bytes than offered: the loop resumes where it stopped, at most kBlock
    // per call, and a send that takes nothing throws PR_SEND rather than looping.
    while (count > 0) {
        int32_t out = 0;
        const auto piece = static_cast<int32_t>(std::min<size_t>(count, kBlock));
        if (!SocketOps::sendBuffer(*socket_, data, piece, out) || out <= 0) {
            ULMARO_THROW(ProtocolException, ProtocolException::PR_SEND, "");
        }
        data += out;
        count -= static_cast<size_t>(out);
    }
}

const char* Protocol::receiveArrived(size_t count, size_t& got) {
    // Held bytes go first, since the peer may wait for them before it answers.
    flushPending();
    return SocketOps::receiveArrived(*socket_, count, got);
}

// Loops until count bytes are in; a close before then throws PR_RECEIVE naming where and how far
// it got.
void Protocol::receiveExactly(char* data, size_t count, const char* where) {
    flushPending();
    size_t done = 0;
    while (done < count) {
        int32_t got = 0;
        SocketOps::receiveBuffer(*socket_, data + done, static_cast<int32_t>(std::min(count - done, kBlock)), got);
        if (got == 0) {
            ULMARO_THROW(ProtocolException, ProtocolException::PR_RECEIVE,
                         std::string(where) + ": The connection closed after " + std::to_string(done) + " of " +
                             std::to_string(count) + " bytes");
        }
        done += static_cast<size_t>(got);
    }
}

// Sends the announced size of source from sent onward, one block at a time. sent counts bytes
// fully handed to the socket, so after false it tells how far the transfer got, and sendError
// holds the last send's result. A FileException from source.read passes to the caller.
bool Protocol::sendContent(OutgoingFile& source, const char* where, uint64_t& sent, int32_t& sendError) {
    const uint32_t size = source.getSize();
    // At least one byte, so an empty file still gets a buffer, and at most kBlock: a 100-byte file
    // uses 100, a 1 MiB file 65536.
    const size_t block = std::max<size_t>(1, std::min<size_t>(size, kBlock));
    std::unique_ptr<char[]> buffer(new char[block]);
    // Texts for every block only when they are written.
    const bool verbose = where != nullptr && log().wants(5);
    const std::string prefix = where != nullptr ? where : "";
    // A file that ends before size makes source.read throw FileException, which transmit reports.
    while (sent < size) {
        if (verbose) log().debug(5, prefix + "Reading the next " + std::to_string(block) + " bytes from the file...");
        const size_t got = source.read(buffer.get(), block);
        if (verbose) log().debug(5, prefix + "Got " + std::to_string(got) + " bytes from the file - sending these");
        size_t done = 0;
        while (done < got) {
            int32_t out = 0;
            if (!SocketOps::sendBuffer(*socket_, buffer.get() + done, static_cast<int32_t>(got - done), out) ||
                out <= 0) {
                sendError = out;
                return false;
            }
            done += static_cast<size_t>(out);
        }
        sent += got;
        if (verbose) {
            log().debug(5, prefix + "Sent " + std::to_string(sent) + " bytes, " + std::to_string(size - sent) + " remaining.");
        }
    }
    return true;
}

// One transfer: the size as a scalar, the bytes, then the receiver's status string, returned to
// the caller to judge; the file is closed only after a complete send.
std::string Protocol::transmit(const std::string& path, bool versionOne) {
    // Version 1 reports each step of its transfer; version 2 does not.
    static const char kWhere[] = "Protocol::sendFile:    ";
    const auto step = [&](int32_t level, const std::string& text) {
        if (versionOne) log().debug(level, kWhere + text);
    };
    // Each failure writes a coded error naming the path and, at level 1, the detail.
    const auto report = [&](int32_t number, const std::string& text) {
        log().error(number, ProtocolLog::text(path));
        log().debug(1, text);
    };
    OutgoingFile source(path);
    step(5, "Opening the file...");
    try {
        source.open();
    } catch (FileException& e) {
        report(33, e.getFullText());
        ULMARO_PASS_ON(e);
    }
    const uint32_t size = source.getSize();
    step(5, "The file is " + std::to_string(size) + " bytes long - sending file size");
    try {
        // The size announced is the one OutgoingFile measured on the open file, the same count
        // sendContent then sends.
        sendScalar(static_cast<int32_t>(size));
    } catch (ProtocolException& e) {
        report(34, e.getFullText());
        ULMARO_PASS_ON(e);
    }
    step(5, "File size sent. Sending file data...");
    uint64_t sent = 0;
    int32_t sendError = 0;
    bool complete = false;
    try {
        complete = sendContent(source, versionOne ? kWhere : nullptr, sent, sendError);
    } catch (FileException& e) {
        report(33, e.getFullText());
        ULMARO_PASS_ON(e);
    }
    if (!complete) {
        // Version 1 reports how many bytes went; version 2 the socket's error text.
        report(34, versionOne ? "Unable to send file " + quoted(path) + " (sent " + std::to_string(sent) + " bytes) "
                              : "Unable to send file " + quoted(path) + " (" + SocketOps::getErrorText(sendError) +
                                    ")");
        ULMARO_THROW(ProtocolException, ProtocolException::PR_SEND, "");
    }
    step(4, "File transfer completed.");
    step(5, "Closing file.");
    source.close();
    step(4, "Awaiting file transfer status from the recipient...");
    try {
        return receiveString();
    } catch (ProtocolException& e) {
        report(35, "Unable to receive status for sent file " + quoted(path));
        ULMARO_PASS_ON(e);
    }
}

// Version 1: one transfer, true only for the status OK; any other status returns false with the
// connection still open, so offerFile goes on to read the reply tag.
bool Protocol::sendFile(const std::string& path) {
    log().debug(4, "Protocol::sendFile: Attempting to send file " + quoted(path));
    // Whatever goes wrong from here on, the receiver may be waiting for bytes
    // that will not come: the connection ends with the failure.
    std::string status;
    {
        const CloseOnFailure closing(*this);
        status = transmit(path, true);
    }
    if (status == "OK") {
        log().debug(4, "Protocol::sendFile:    The recipient says OK on transfer of file " + quoted(path) + ".");
        return true;
    }
    log().error(ProtocolMessages::NOT_CONFIRMED, ProtocolLog::text(path));
    log().debug(1, "Protocol::sendFile:    The recipient did not reply \"OK\" as expected but " + quoted(status) +
                 " on transfer of file " + quoted(path) + " - File transfer failure");
    return false;
}

// Version 2: the checksum goes first, as decimal text, and must be answered OK; then the file is
// transmitted, again after each RESEND, up to kSendAttempts times, until the status is OK.
bool Protocol::sendFileV2(const std::string& path) {
    log().debug(4, "Protocol::sendFileV2: Attempting to send file " + quoted(path));
    uint64_t checkSum = 0;
    // The checksum is read before any byte is sent, so a file that cannot be read costs the server
    // nothing but the connection.
    if (!getCheckSum(path, checkSum, log())) {
        // The receiver waits for a checksum that cannot be given.
        log().debug(1, "Protocol::sendFileV2: No checksum for file " + quoted(path) + " - closing the connection");
        closeConnection();
        return false;
    }
    const CloseOnFailure closing(*this);
    log().debug(5, "Protocol::sendFileV2:    Sending file checksum");
    std::string reply;
    try {
        sendString(std::to_string(checkSum));
        reply = receiveString();
    } catch (ProtocolException& e) {
        log().error(ProtocolMessages::FILE_NOT_SENT, ProtocolLog::text(path));
        log().debug(1, e.getFullText());
        ULMARO_PASS_ON(e);
    }
    if (reply != "OK") {
        log().error(ProtocolMessages::NOT_CONFIRMED, ProtocolLog::text(path));
        log().debug(1, "Protocol::sendFileV2: Failed to send checksum for file " + quoted(path));
        // The connection ends with the refusal; offerFile then finds the socket closed and throws
        // PR_SEND.
        closeConnection();
        return false;
    }
    log().debug(5, "Protocol::sendFileV2:    Got OK on sent checksum");
    for (int attempt = 1; attempt <= kSendAttempts; ++attempt) {
        log().debug(1, "Protocol::sendFileV2: Attempt no. " + std::to_string(attempt) + " to send file " + quoted(path));
        const std::string status = transmit(path, false);
        if (status == "OK") {
            log().debug(5, "Sent file " + quoted(path));
            return true;
        }
        if (status != "RESEND") {
            log().error(ProtocolMessages::NOT_CONFIRMED, ProtocolLog::text(path));
            log().debug(1, "Failed to send file " + quoted(path));
            // Any status other than OK or RESEND returns false with the connection open, leaving
            // the reply tag for offerFile to read.
            return false;
        }
        log().debug(1, "Sent file " + quoted(path) + ", but recipient reported bad checksum, going to resend");
    }
    log().error(ProtocolMessages::DAMAGED_SET_ASIDE, ProtocolLog::text(path));
    // After the last attempt the file is renamed to its path plus .failsend.
    FileUtils::moveFile(path, path + ".failsend", true);
    // The receiver still expects another transfer.
    closeConnection();
    return false;
}

}  // namespace Ulmaro

namespace Ulmaro {

namespace {

// The replies to an offer (go on, do not send) and to a transfer (acknowledged, failed), each
// kTypeLength characters long.
constexpr char kGoOn[] = "FL_GO_ON_____";
constexpr char kDoNotSend[] = "FL_DO_NOT_SND";
constexpr char kAcknowledged[] = "FL_ACKNOWLEDZ";
constexpr char kFailed[] = "FL_FAILED____";

// What a batch was doing when an exception ended it: it decides the coded message.
enum BatchPhase : int32_t { PHASE_EXCHANGE = 0, PHASE_OFFER = 1, PHASE_TRANSFER = 2 };

// The extra text of a reply the batch did not expect.
std::string unexpectedReply(const std::string& path, const std::string& reply, const char* expected,
                            const char* alternative, bool lineBreak) {
    // Names the path, the reply and the two replies that would have been right; lineBreak puts
    // CRLF after the path.
    return "Trying to send file \"" + path + (lineBreak ? "\".\r\n" : "\". ") + "Received protocol type \"" + reply +
           "\", expected \"" + expected + " or " + alternative + "\".";
}

// Whether a listed file is deleted unsent: it is empty, or gone. A file the
// system could not tell about has no known size, and an unknown size is not 0.
bool isEmptyOrGone(const std::string& path) {
    FileInfo info;
    // An existing file answers by its size alone.
    FileOps::getFileInfo(path, info);
    if (info.exists) return info.size == 0;
    int error = 0;
    // Otherwise the file counts as gone only when findPath answers Missing; any other answer keeps
    // it, so it is offered rather than deleted.
    return FileOps::findPath(path, error) == FileOps::Presence::Missing;
}

}  // namespace

namespace {

// The files of one list, in order, for one connection; the stop request is
// the calling thread's own.
class ListFeed : public BatchFeed {
public:
    // Keeps a reference to the list, which must outlive the feed; sendList holds both for the
    // whole batch.
    explicit ListFeed(const std::vector<std::string>& paths) : paths_(paths) {}
    bool next(std::string& path) override {
        // After refuse no more files come, even when the list has more.
        if (refused_ || at_ >= paths_.size()) return false;
        path = paths_[at_++];
        return true;
    }
    void refuse() override { refused_ = true; }
    bool stopRequested() override { return isStopRequested(); }
    // The count logged at the end is the length of the list, whatever was handled.
    size_t reported(size_t /*taken*/) const override { return paths_.size(); }

private:
    const std::vector<std::string>& paths_;
    size_t at_ = 0;
    bool refused_ = false;
};

int32_t sendList(const Protocol::Upstream& upstream, const std::vector<std::string>& paths, const char* type,
                 bool deleteAfter, int32_t version, std::vector<std::string>* acknowledged) {
    const ProtocolLog& log = upstream.log;
    // An empty list returns BATCH_NO_FILES before any connection is made.
    if (paths.empty()) {
        log.debug(3, version == 1 ? "Protocol::sendFiles: No files to send." : "No files to send");
        return Protocol::BATCH_NO_FILES;
    }
    if (version == 1 && log.wants(5)) {
        log.debug(5, "Protocol::sendFiles: Have " + std::to_string(paths.size()) + " " +
                         (type != nullptr ? type : "") + " file(s) to send");
    }
    ListFeed feed(paths);
    return Protocol::sendBatch(upstream, feed, type, deleteAfter, version, acknowledged);
}

}  // namespace

int32_t Protocol::sendFiles(const Upstream& upstream, const std::vector<std::string>& paths, const char* type,
                            bool deleteAfter, std::vector<std::string>* acknowledged) {
    // Version 1 conversation over one connection, in list order.
    return sendList(upstream, paths, type, deleteAfter, 1, acknowledged);
}

int32_t Protocol::sendFilesV2(const Upstream& upstream, const std::vector<std::string>& paths, const char* type,
                              bool deleteAfter, std::vector<std::string>* acknowledged) {
    // Version 2 conversation over one connection, in list order.
    return sendList(upstream, paths, type, deleteAfter, 2, acknowledged);
}

void Protocol::deleteSent(const std::string& path, const ProtocolLog& log) {
    // A failed deletion is a coded error, not an exception, so the batch goes on.
    if (FileUtils::removeFile(path, true)) {
        log.debug(5, "Deleted the file " + quoted(path) + " from local disk");
    } else {
        log.error(ProtocolMessages::CANNOT_DELETE, ProtocolLog::text(path));
    }
}

// True, with a coded error, only when the socket has a TLS connection that recorded a failure;
// sendBatch then reports BATCH_NO_CONNECTION instead of BATCH_NO_VERSION_2.
bool Protocol::reportTlsRefusal() const {
    const Platform::TlsConnection* tls = socket_->tls();
    if (tls == nullptr || tls->failure() == Platform::TlsFailure::None) return false;
    ParamStream params = hostAndPort(*socket_);
    params.appendString(tls->failureText());
    log().error(ProtocolMessages::TLS_REFUSED, params);
    return true;
}

// One file's offer, transfer and reply, with phase kept current for sendBatch's messages. Returns
// false only on "do not send", with nothing transferred; throws ProtocolException when the
// connection cannot go on; otherwise true, whether the server acknowledged or failed the file.
// offered means the offer tag went out already, during the previous file, so only the reply is
// read.
bool Protocol::offerFile(const std::string& path, const char* type, bool deleteAfter, int32_t version,
                         int32_t& phase, std::vector<std::string>* acknowledged, BatchFeed& feed, bool offered,
                         const std::function<bool()>& offerNext) {
    const bool versionOne = version == 1;
    if (versionOne) log().debug(5, "Protocol::sendFiles:    Next file is " + quoted(path));
    phase = PHASE_OFFER;
    if (!offered) sendType(type);
    const std::string offerReply = receiveType();
    if (offerReply == kDoNotSend) {
        // sendBatch then calls refuse on the feed, so the feed yields no more files.
        log().error(ProtocolMessages::SERVER_SHORT_OF_SPACE, ProtocolLog::text(path));
        phase = PHASE_EXCHANGE;
        return false;
    }
    if (offerReply != kGoOn) {
        ULMARO_THROW(ProtocolException, ProtocolException::PR_TYPE,
                     unexpectedReply(path, offerReply, kGoOn, kDoNotSend, false));
    }
    log().debug(5, versionOne ? std::string("Protocol::sendFiles:    Server is ready to receive the file.")
                        : "Got OK to send file " + quoted(path) + ".");
    phase = PHASE_TRANSFER;
    bool transferred = false;
    std::string failure;
    try {
        transferred = versionOne ? sendFile(path) : sendFileV2(path);
    } catch (ProtocolException& e) {
        // The connection failed, not the file: it stays for the next batch.
        // Set aside, it would never be sent again.
        e.addTrace(__FILE__, __LINE__);
        throw;
    } catch (Exception& e) {
        // Any other failure belongs to the file: it is renamed with .problem below before the
        // connection ends.
        failure = e.getFullText();
    } catch (const std::exception&) {
        failure = "Unknown";
    }
    if (!failure.empty()) {
        log().debug(1, "Got file exception. Will try next file");
        if (FileUtils::moveFile(path, path + ".problem", false)) {
            log().debug(1, "Renamed file " + quoted(path) + " to \"" + path + ".problem\"");
        } else {
            log().debug(1, "Failed to rename file " + quoted(path));
        }
        // The server may still wait for the file: no reply will come.
        closeConnection();
        // Thrown in PHASE_TRANSFER, so sendBatch logs TRANSFER_FAILED and returns
        // BATCH_PROTOCOL_ERROR.
        ULMARO_THROW(ProtocolException, ProtocolException::PR_SEND,
                     "The transfer of " + quoted(path) + " failed: " + failure);
    }
    // A sender that closed the connection left the server waiting for bytes.
    if (!socket_->isOpen()) {
        ULMARO_THROW(ProtocolException, ProtocolException::PR_SEND,
                     "The connection closed during the transfer of " + quoted(path));
    }
    // The server reads the next offer only after it acknowledged this file,
    // which waits for its sync: the offer goes now so that its way over
    // the network overlaps that wait.
    if (transferred && offerNext && offerNext()) sendType(type);
    const std::string reply = receiveType();
    if (reply == kAcknowledged) {
        log().debug(4, (versionOne ? "Protocol::sendFiles:    Successfully sent file " : "Successfully sent file ") +
                     quoted(path));
        // Only a complete transfer: a file the server refused stays even when acknowledged.
        if (transferred && acknowledged != nullptr) acknowledged->push_back(path);
        // When the feed does not take the deletion, it happens here, before the next reply is
        // awaited.
        if (deleteAfter && transferred && !feed.deleteLater(path)) deleteSent(path, log());
    } else if (reply == kFailed) {
        // The file stays on disk and out of acknowledged; the batch goes on.
        log().error(ProtocolMessages::FILE_NOT_TAKEN, ProtocolLog::text(path));
    } else {
        log().error(ProtocolMessages::UNEXPECTED_ANSWER, ProtocolLog::text(path));
        ULMARO_THROW(ProtocolException, ProtocolException::PR_TYPE,
                     unexpectedReply(path, reply, kAcknowledged, kFailed, true));
    }
    phase = PHASE_EXCHANGE;
    return true;
}

// Returns BATCH_NO_CONNECTION when connect fails, BATCH_NO_VERSION_2 when the version 2 opening
// fails without a TLS refusal, BATCH_SENT after the closing tags, BATCH_PROTOCOL_ERROR for a
// ProtocolException and BATCH_OTHER_ERROR for any other exception. The connection ends whenever
// the function is left.
int32_t Protocol::sendBatch(const Upstream& upstream, BatchFeed& feed, const char* type, bool deleteAfter,
                            int32_t version, std::vector<std::string>* acknowledged,
                            std::shared_ptr<const Platform::TlsContext> tls) {
    const ProtocolLog& log = upstream.log;
    const bool versionOne = version == 1;
    const auto step = [versionOne, &log](int32_t level, const std::string& text) {
        if (versionOne) log.debug(level, "Protocol::sendFiles:" + text);
    };
    const std::string tag = type != nullptr ? type : "";
    int32_t phase = PHASE_EXCHANGE;
    // Logs the line of the catch that took the exception.
    const auto otherError = [&log](int line) {
        log.error(ProtocolMessages::TRANSFER_FAILED);
        log.debug(1, std::string("Unknown error in file \"") + __FILE__ + ", line " + std::to_string(line));
        return BATCH_OTHER_ERROR;
    };
    try {
        // Owns its socket; destroying it on any return or throw flushes what is pending and closes
        // the connection.
        const std::unique_ptr<Protocol> protocol(new Protocol(log));
        step(5, " Connecting to server");
        if (!protocol->connect(upstream.host, upstream.port, std::move(tls))) {
            return BATCH_NO_CONNECTION;
        }
        step(5, "    Connected");
        if (versionOne) {
            protocol->sendType("FL_TR_BEG_REQ");
            protocol->expectType("FL_TR_BEG_ACK");
            step(5, "    Got ACK on file transfer begin.");
        } else {
            // A server that knows only version 1: the caller falls back to it.
            try {
                protocol->sendType("FL_TR_BG2_REQ");
                protocol->expectType("FL_TR_BG2_ACK");
            } catch (const Exception&) {
                // One that refused this side's certificate knows no other version either.
                return protocol->reportTlsRefusal() ? BATCH_NO_CONNECTION : BATCH_NO_VERSION_2;
            } catch (const std::exception&) {
                return protocol->reportTlsRefusal() ? BATCH_NO_CONNECTION : BATCH_NO_VERSION_2;
            }
        }
        protocol->sendType("FL_CL_LG_BREQ");
        protocol->expectType("FL_CL_LG_BACK");
        step(5, "    Got ACK on transfer of log files");
        step(5, "    Sending files");
        // Counts each file taken, whether offered or deleted unsent, for the closing log line
        // through feed.reported.
        size_t handled = 0;
        // The file to offer next, and whether its offer went out already,
        // before the acknowledgement of the one before.
        std::string path;
        bool offered = false;
        bool more = feed.next(path);
        // Version 2 offers the file after the one in transfer, past those
        // empty or gone, while it waits for an acknowledgement, unless the
        // run stops; false when none is left (more then tells it).
        std::string following;
        bool followingOffered = false;
        const std::function<bool()> offerNext = [&] {
            if (versionOne || feed.stopRequested()) return false;
            // The assignment keeps more current, so when nothing is left the main loop ends
            // without another call to next.
            while ((more = feed.next(following))) {
                // Empty or gone files are deleted unsent, so the early offer goes to a file that
                // will be transferred: with a, an empty b and c, b is deleted after a's transfer
                // and c is offered before a's reply is read.
                if (!isEmptyOrGone(following)) return followingOffered = true;
                ++handled;
                deleteSent(following, log);
            }
            return false;
        };
        while (more) {
            ++handled;
            // A file offered early was already checked by offerFile's caller and must now be
            // transferred, so it is not checked again.
            if (!offered && isEmptyOrGone(path)) {
                deleteSent(path, log);
                more = feed.next(path);
                continue;
            }
            followingOffered = false;
            if (!protocol->offerFile(path, tag.c_str(), deleteAfter, version, phase, acknowledged, feed, offered,
                                     offerNext)) {
                // No further file is offered; the closing tags below still go out.
                feed.refuse();
                break;
            }
            // When the next file's offer already went, it becomes the current file and skips the
            // stop test: the server now waits for its transfer.
            offered = followingOffered;
            if (offered) {
                path.swap(following);
                continue;
            }
            // Sticky, so the job still finds the request afterwards.
            if (!versionOne && feed.stopRequested()) {
                log.debug(5, "sendFilesV2 received WM_DESTROY, so quitting");
                break;
            }
            // Unless the look for a following file found none.
            if (more) more = feed.next(path);
        }
        // Reached also after a refusal or a stop, so the server sees an orderly end of the batch.
        protocol->sendType("FL_CL_LG_EREQ");
        protocol->expectType("FL_CL_LG_EACK");
        protocol->sendType("FL_TR_END_REQ");
        protocol->expectType("FL_TR_END_ACK");
        log.debug(3, "Sent " + std::to_string(feed.reported(handled)) + " file(s) to server");
        return BATCH_SENT;
    } catch (ProtocolException& e) {
        e.addTrace(__FILE__, __LINE__);
        // An exception while a file of one of these two tags was offered is logged as that type
        // being refused.
        if (phase == PHASE_OFFER && tag == "FL_TY_W2K_AIV") {
            log.error(ProtocolMessages::ARCHIVER_TYPE_REFUSED, ProtocolLog::text(tag));
        }
        if (phase == PHASE_OFFER && tag == "FL_TY_W2K_PRC") {
            log.error(ProtocolMessages::DATA_TYPE_REFUSED, ProtocolLog::text(tag));
        }
        // Only a failure during a transfer gets this coded message; others leave just the debug
        // text.
        if (phase == PHASE_TRANSFER) log.error(ProtocolMessages::TRANSFER_FAILED);
        log.debug(1, e.getFullText());
        return BATCH_PROTOCOL_ERROR;
    } catch (const Exception&) {
        return otherError(__LINE__);
    } catch (const std::exception&) {
        return otherError(__LINE__);
    }
}

}  // namespace Ulmaro
