#include "platform/TlsConnection.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <utility>

#include "platform/Clock.h"
#include "platform/ErrorText.h"
#include "platform/Network.h"
#include "platform/TlsContext.h"

namespace Ulmaro::Platform {

namespace {

TlsConnection* owner(BIO* bio) { return static_cast<TlsConnection*>(BIO_get_data(bio)); }

int transportWrite(BIO* bio, const char* data, int size) {
    BIO_clear_retry_flags(bio);
    return owner(bio)->transportWrite(data, size);
}

int transportRead(BIO* bio, char* buffer, int size) {
    BIO_clear_retry_flags(bio);
    return owner(bio)->transportRead(buffer, size);
}

long transportControl(BIO* /*bio*/, int command, long /*number*/, void* /*pointer*/) {
    // Every byte goes out as it is written: there is nothing to flush.
    return command == BIO_CTRL_FLUSH ? 1 : 0;
}

int transportCreate(BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
}

// The transport of every connection: the network in use, one call per read or write.
BIO_METHOD* transportMethod() {
    static BIO_METHOD* const method = [] {
        BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "network");
        if (made != nullptr) {
            BIO_meth_set_write(made, &transportWrite);
            BIO_meth_set_read(made, &transportRead);
            BIO_meth_set_ctrl(made, &transportControl);
            BIO_meth_set_create(made, &transportCreate);
        }
        return made;
    }();
    return method;
}

// A verdict on a certificate, from this side's check.
TlsFailure verdictOf(long verify) {
    switch (verify) {
        case X509_V_ERR_CERT_HAS_EXPIRED: return TlsFailure::Expired;
        case X509_V_ERR_CERT_NOT_YET_VALID: return TlsFailure::NotYetValid;
        case X509_V_ERR_HOSTNAME_MISMATCH:
        case X509_V_ERR_IP_ADDRESS_MISMATCH: return TlsFailure::WrongName;
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
        case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
        case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
        case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
        case X509_V_ERR_CERT_UNTRUSTED: return TlsFailure::UnknownCa;
        default: return TlsFailure::BadCertificate;
    }
}

// What a reason of the library says about the handshake; peerSaid when it is
// the peer's alert, the peer's verdict on this side.
TlsFailure reasonOf(int reason, bool& peerSaid) {
    peerSaid = true;
    switch (reason) {
        case SSL_R_TLSV1_ALERT_UNKNOWN_CA: return TlsFailure::UnknownCa;
        case SSL_R_SSLV3_ALERT_CERTIFICATE_EXPIRED: return TlsFailure::Expired;
        case SSL_R_TLSV13_ALERT_CERTIFICATE_REQUIRED: return TlsFailure::NoCertificate;
        case SSL_R_SSLV3_ALERT_BAD_CERTIFICATE:
        case SSL_R_SSLV3_ALERT_UNSUPPORTED_CERTIFICATE:
        case SSL_R_SSLV3_ALERT_CERTIFICATE_UNKNOWN:
        case SSL_R_SSLV3_ALERT_CERTIFICATE_REVOKED:
        case SSL_R_TLSV1_ALERT_ACCESS_DENIED: return TlsFailure::BadCertificate;
        case SSL_R_TLSV1_ALERT_PROTOCOL_VERSION:
        case SSL_R_SSLV3_ALERT_HANDSHAKE_FAILURE:
        case SSL_R_TLSV1_ALERT_INSUFFICIENT_SECURITY: return TlsFailure::Version;
        default: break;
    }
    peerSaid = false;
    switch (reason) {
        case SSL_R_PEER_DID_NOT_RETURN_A_CERTIFICATE: return TlsFailure::NoCertificate;
        case SSL_R_UNSUPPORTED_PROTOCOL:
        case SSL_R_NO_PROTOCOLS_AVAILABLE:
        case SSL_R_NO_SHARED_CIPHER:
        case SSL_R_VERSION_TOO_LOW: return TlsFailure::Version;
        case SSL_R_WRONG_VERSION_NUMBER:
        case SSL_R_HTTP_REQUEST:
        case SSL_R_HTTPS_PROXY_REQUEST:
        case SSL_R_UNKNOWN_PROTOCOL:
        case SSL_R_PACKET_LENGTH_TOO_LONG:
        case SSL_R_UNEXPECTED_MESSAGE:
        case SSL_R_UNEXPECTED_RECORD: return TlsFailure::NotTls;
        default: return TlsFailure::Protocol;
    }
}

const char* phraseOf(TlsFailure failure) {
    switch (failure) {
        case TlsFailure::NotTls: return "the peer does not speak TLS";
        case TlsFailure::Version: return "no TLS version or cipher both sides speak";
        case TlsFailure::NoCertificate: return "no client certificate";
        case TlsFailure::UnknownCa: return "unknown CA";
        case TlsFailure::Expired: return "expired certificate";
        case TlsFailure::NotYetValid: return "certificate not yet valid";
        case TlsFailure::WrongName: return "wrong name";
        case TlsFailure::BadCertificate: return "bad certificate";
        default: return "TLS error";
    }
}

}  // namespace

TlsConnection::TlsConnection(std::shared_ptr<const TlsContext> context, int fd)
    : context_(std::move(context)), fd_(fd) {
    // A server's connection is made once its client has sent something: a
    // silent or slow client holds none of the library's memory meanwhile.
    if (!context_->isServer()) makeSsl();
}

bool TlsConnection::makeSsl() {
    if (ssl_ != nullptr) return true;
    if (broken_) return false;
    ssl_ = SSL_new(context_->handle());
    BIO* transport = transportMethod() != nullptr ? BIO_new(transportMethod()) : nullptr;
    if (ssl_ == nullptr || transport == nullptr) {
        if (transport != nullptr) BIO_free(transport);
        if (ssl_ != nullptr) SSL_free(ssl_);
        ssl_ = nullptr;
        broken_ = true;
        return false;
    }
    BIO_set_data(transport, this);
    SSL_set_bio(ssl_, transport, transport);
    if (context_->isServer()) {
        SSL_set_accept_state(ssl_);
        return true;
    }
    SSL_set_connect_state(ssl_);
    const std::string& name = context_->settings().peerName;
    // Addresses are no server names.
    if (!TlsContext::isIpv4Address(name)) SSL_set_tlsext_host_name(ssl_, name.c_str());
    if (SSL_SESSION* session = context_->sessionToResume()) {
        SSL_set_session(ssl_, session);
        SSL_SESSION_free(session);
    }
    return true;
}

TlsConnection::~TlsConnection() {
    if (ssl_ != nullptr) SSL_free(ssl_);
}

int TlsConnection::transportRead(char* buffer, int size) {
    Network& network = currentNetwork();
    const size_t wanted = static_cast<size_t>(std::max(size, 0));
    if (deadline_ != kNoDeadline) {
        // The rest of a record has mostly come with its header: taken without a wait.
        bool none = true;
        size_t arrived = 0;
        const int32_t early = network.receiveArrived(fd_, buffer, wanted, arrived, none);
        if (early != 0) {
            transportError_ = early;
            return -1;
        }
        if (!none) return static_cast<int>(arrived);
        const int64_t left = std::max<int64_t>(deadline_ - currentClock().monotonicMilliseconds(), 0);
        bool ready = false;
        const int32_t code = network.waitReadable(fd_, static_cast<uint32_t>(std::min<int64_t>(left, INT32_MAX)), ready);
        if (code != 0 || !ready) {
            transportError_ = code != 0 ? code : ETIMEDOUT;
            return -1;
        }
    }
    size_t received = 0;
    const int32_t code = network.receive(fd_, buffer, wanted, received);
    if (code != 0) {
        transportError_ = code;
        return -1;
    }
    return static_cast<int>(received);
}

int TlsConnection::transportWrite(const char* data, int size) {
    size_t sent = 0;
    const int32_t code = currentNetwork().send(fd_, data, static_cast<size_t>(std::max(size, 0)), sent);
    if (code != 0) {
        transportError_ = code;
        return -1;
    }
    return static_cast<int>(sent);
}

int32_t TlsConnection::failed(int result, bool handshaking) {
    const int error = SSL_get_error(ssl_, result);
    unsigned long last = 0;
    while (const unsigned long code = ERR_get_error()) last = code;
    broken_ = true;
    if (transportError_ != 0) {
        failure_ = transportError_ == ETIMEDOUT ? TlsFailure::TimedOut : TlsFailure::Connection;
        failureText_ = transportError_ == ETIMEDOUT && handshaking ? "the handshake was not done in time"
                                                                     : errorDescription(transportError_);
        return transportError_;
    }
    if (error == SSL_ERROR_SYSCALL || error == SSL_ERROR_ZERO_RETURN || last == 0) {
        failure_ = TlsFailure::Connection;
        failureText_ = "the peer closed the connection";
        return ECONNRESET;
    }
    const int reason = ERR_GET_REASON(last);
    const char* detail = ERR_reason_error_string(last);
    std::string text = detail != nullptr ? detail : "unknown reason";
    bool peerSaid = false;
    const long verify = SSL_get_verify_result(ssl_);
    if (reason == SSL_R_CERTIFICATE_VERIFY_FAILED && verify != X509_V_OK) {
        failure_ = verdictOf(verify);
        text = X509_verify_cert_error_string(verify);
    } else {
        failure_ = reasonOf(reason, peerSaid);
        // Bytes that are no TLS matter only where TLS begins.
        if (failure_ == TlsFailure::NotTls && !handshaking) failure_ = TlsFailure::Protocol;
    }
    failureText_ = std::string(peerSaid ? "the peer refused: " : "") + phraseOf(failure_) + " (" + text + ")";
    return EPROTO;
}

int32_t TlsConnection::handshake(uint32_t timeoutMilliseconds) {
    const int64_t deadline =
        timeoutMilliseconds > 0 ? currentClock().monotonicMilliseconds() + timeoutMilliseconds : kNoDeadline;
    if (!context_->isServer()) return handshakeUntil(deadline);
    if (ssl_ == nullptr && !broken_) {
        const int32_t waited = awaitFirstRecord(deadline);
        if (waited != 0) return failedWaiting(waited, true);
    }
    // The handshake frees most of what it takes, and the allocator keeps such
    // pieces in a cache of the thread that freed them: on the connection's own
    // thread, which may then wait idle for hours, they would stay with every
    // connection (about 15 KiB each, with the deeper stack the handshake
    // touched). The context's handshake threads keep them for the next.
    int32_t result = ENOMEM;
    bool thrown = false;
    context_->handshakeThreads().run([this, deadline, &result, &thrown] {
        try {
            result = handshakeUntil(deadline);
        } catch (...) {
            thrown = true;
        }
    });
    return thrown ? noMemory() : result;
}

int32_t TlsConnection::noMemory() {
    broken_ = true;
    failure_ = TlsFailure::Protocol;
    failureText_ = "no memory for the connection";
    return ENOMEM;
}

int32_t TlsConnection::handshakeUntil(int64_t deadline) {
    if (!makeSsl()) return noMemory();
    ERR_clear_error();
    transportError_ = 0;
    deadline_ = deadline;
    const int result = SSL_do_handshake(ssl_);
    deadline_ = kNoDeadline;
    if (result == 1) {
        established_ = true;
        // Read here, once: later reads of it need nothing of the library.
        if (X509* peer = SSL_get0_peer_certificate(ssl_)) peerSubject_ = TlsContext::subjectOf(peer);
        return 0;
    }
    return failed(result, true);
}

bool TlsConnection::hasArrived() const { return ssl_ != nullptr && SSL_has_pending(ssl_) == 1; }

int32_t TlsConnection::awaitBytes(int64_t deadline) {
    // Long steps without a deadline: a shutdown of the socket ends the wait at once.
    constexpr int64_t kStepMilliseconds = 60000;
    Network& network = currentNetwork();
    for (;;) {
        const int64_t left = deadline == kNoDeadline
                                 ? kStepMilliseconds
                                 : std::max<int64_t>(deadline - currentClock().monotonicMilliseconds(), 0);
        bool ready = false;
        const int32_t code = network.waitReadable(fd_, static_cast<uint32_t>(std::min<int64_t>(left, INT32_MAX)), ready);
        if (code != 0) return code;
        if (ready) return 0;
        if (deadline != kNoDeadline) return ETIMEDOUT;
    }
}

int32_t TlsConnection::awaitFirstRecord(int64_t deadline) {
    // A record begins with its type, version and length.
    constexpr size_t kHeaderBytes = 5;
    constexpr unsigned char kHandshakeRecord = 22;
    // The longest record a peer may send before it has keys.
    constexpr size_t kLongestRecordBytes = 16384;
    // Long steps without a deadline: a shutdown of the socket ends the wait at once.
    constexpr int64_t kStepMilliseconds = 60000;
    Network& network = currentNetwork();
    size_t wanted = kHeaderBytes;
    for (;;) {
        const int64_t left = deadline == kNoDeadline
                                 ? kStepMilliseconds
                                 : std::max<int64_t>(deadline - currentClock().monotonicMilliseconds(), 0);
        bool ready = false;
        const int32_t code =
            network.waitArrived(fd_, wanted, static_cast<uint32_t>(std::min<int64_t>(left, INT32_MAX)), ready);
        if (code != 0) return code;
        if (!ready) {
            if (deadline != kNoDeadline) return ETIMEDOUT;
            continue;
        }
        // The record is whole, or the peer has closed: the library takes it from here.
        if (wanted > kHeaderBytes) return 0;
        unsigned char header[kHeaderBytes] = {};
        size_t seen = 0;
        if (const int32_t peeked = network.peek(fd_, header, sizeof header, seen)) return peeked;
        if (seen < kHeaderBytes || header[0] != kHandshakeRecord) return 0;
        const size_t length = (size_t{header[3]} << 8) | header[4];
        if (length == 0 || length > kLongestRecordBytes) return 0;
        wanted = kHeaderBytes + length;
    }
}

int32_t TlsConnection::failedWaiting(int32_t code, bool handshaking) {
    broken_ = true;
    failure_ = code == ETIMEDOUT ? TlsFailure::TimedOut : TlsFailure::Connection;
    failureText_ = code == ETIMEDOUT && handshaking ? "the handshake was not done in time" : errorDescription(code);
    return code;
}

int32_t TlsConnection::send(const void* data, size_t count, size_t& sent) {
    sent = 0;
    if (!established_ || broken_) return EPIPE;
    if (count == 0) return 0;
    ERR_clear_error();
    transportError_ = 0;
    const int result = SSL_write(ssl_, data, static_cast<int>(std::min<size_t>(count, INT_MAX)));
    if (result <= 0) return failed(result, false);
    sent = static_cast<size_t>(result);
    return 0;
}

int32_t TlsConnection::receive(void* buffer, size_t count, size_t& received, int64_t deadline) {
    received = 0;
    if (!established_ || broken_) return ENOTCONN;
    if (count == 0) return 0;
    ERR_clear_error();
    transportError_ = 0;
    deadline_ = deadline;
    const int result = SSL_read(ssl_, buffer, static_cast<int>(std::min<size_t>(count, INT_MAX)));
    deadline_ = kNoDeadline;
    if (result > 0) {
        received = static_cast<size_t>(result);
        return 0;
    }
    // The peer's close_notify, or its close without one: the end, as on a plain socket.
    const int error = SSL_get_error(ssl_, result);
    if (error == SSL_ERROR_ZERO_RETURN && transportError_ == 0) {
        ERR_clear_error();
        return 0;
    }
    return failed(result, false);
}

int32_t TlsConnection::receiveArrived(void* buffer, size_t count, size_t& received, bool& none) {
    received = 0;
    none = true;
    if (!established_ || broken_ || count == 0 || SSL_pending(ssl_) <= 0) return 0;
    // What is pending is already decrypted: the read takes it without the network.
    none = false;
    return receive(buffer, count, received, kNoDeadline);
}

void TlsConnection::close() {
    if (!established_ || broken_) return;
    ERR_clear_error();
    transportError_ = 0;
    SSL_shutdown(ssl_);
    ERR_clear_error();
    broken_ = true;
}

std::string TlsConnection::protocolVersion() const {
    return established_ ? SSL_get_version(ssl_) : std::string();
}

bool TlsConnection::resumed() const { return established_ && SSL_session_reused(ssl_) == 1; }

}  // namespace Ulmaro::Platform
