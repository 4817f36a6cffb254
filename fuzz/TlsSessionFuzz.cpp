// Feeds arbitrary bytes to the server's side of a TLS connection after a
// handshake that succeeded: a client in memory (OpenSSL, with a client
// certificate) completes the handshake with the server's own acceptor,
// resuming the session of the first input after that, then sends the input.
// The first byte says how: bit 0 sends the rest as raw bytes after the
// handshake (records the server must decrypt: the record layer), else as
// application data (the protocol over TLS); bit 1 asks for a key update
// first; bit 2 ends with a close_notify; bits 4 to 7 plan two receives
// (tag, string, file of version 1 or 2). Every handshake succeeds, and no
// input crashes, hangs or reads past what the record layer gave.
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "FuzzSupport.h"
#include "ProtocolReceives.h"
#include "common/Exception.h"
#include "common/ServerMetrics.h"
#include "network/Protocol.h"
#include "network/SocketHandle.h"
#include "network/TlsAcceptor.h"
#include "platform/TlsContext.h"
#include "platform/TlsSettings.h"

namespace {

constexpr int kSocket = UlmaroFuzz::ScriptedNetwork::kSocket;

// The client in memory: what the server sends goes into its input, what it
// has to send comes out of its output. Made for one input.
class TlsPeer {
public:
    TlsPeer(SSL_CTX* context, SSL_SESSION* session, std::string payload, uint8_t plan)
        : ssl_(SSL_new(context)), payload_(std::move(payload)), plan_(plan) {
        if (ssl_ == nullptr) std::abort();
        BIO* in = BIO_new(BIO_s_mem());
        BIO* out = BIO_new(BIO_s_mem());
        in_ = in;
        out_ = out;
        SSL_set_bio(ssl_, in, out);
        SSL_set_connect_state(ssl_);
        if (session != nullptr) SSL_set_session(ssl_, session);
    }
    ~TlsPeer() { SSL_free(ssl_); }
    TlsPeer(const TlsPeer&) = delete;
    TlsPeer& operator=(const TlsPeer&) = delete;

    bool done() const { return done_; }
    SSL* ssl() const { return ssl_; }

    void take(const void* data, size_t count) {
        BIO_write(in_, data, static_cast<int>(count));
        step();
    }

    // What give would hand over next, left for it (the client's handshake only).
    size_t peek(void* buffer, size_t count) {
        step();
        char* data = nullptr;
        const long pending = BIO_get_mem_data(out_, &data);
        const size_t n = std::min(count, static_cast<size_t>(std::max(pending, 0L)));
        if (n > 0) std::memcpy(buffer, data, n);
        return n;
    }

    // Bytes for the server; 0 once the client has nothing more to say.
    size_t give(void* buffer, size_t count) {
        step();
        if (BIO_ctrl_pending(out_) > 0) {
            const int got = BIO_read(out_, buffer, static_cast<int>(std::min<size_t>(count, INT32_MAX)));
            return got > 0 ? static_cast<size_t>(got) : 0;
        }
        if (done_ && raw_ < payload_.size() && (plan_ & 1) != 0) {
            const size_t n = std::min(count, payload_.size() - raw_);
            std::memcpy(buffer, payload_.data() + raw_, n);
            raw_ += n;
            return n;
        }
        return 0;
    }

private:
    void step() {
        if (!done_) {
            if (SSL_do_handshake(ssl_) != 1) {
                ERR_clear_error();
                return;
            }
            done_ = true;
            if ((plan_ & 2) != 0) SSL_key_update(ssl_, SSL_KEY_UPDATE_REQUESTED);
            if ((plan_ & 1) == 0 && !payload_.empty()) {
                SSL_write(ssl_, payload_.data(), static_cast<int>(payload_.size()));
            }
            if ((plan_ & 4) != 0) SSL_shutdown(ssl_);
        }
        // What the server sent since: tickets, its key update, its data.
        char ignored[4096];
        while (SSL_read(ssl_, ignored, sizeof ignored) > 0) {
        }
        ERR_clear_error();
    }

    SSL* const ssl_;
    BIO* in_ = nullptr;
    BIO* out_ = nullptr;
    const std::string payload_;
    const uint8_t plan_;
    bool done_ = false;
    size_t raw_ = 0;
};

// The connection to the client in memory: what the server sends goes to it,
// what it receives comes from it; the rest as the scripted peer's.
class PeerNetwork : public UlmaroFuzz::ScriptedNetwork {
public:
    void attach(TlsPeer* peer) { peer_ = peer; }

    int32_t send(int fd, const void* data, size_t count, size_t& sent) override {
        if (fd != kSocket) return ScriptedNetwork::send(fd, data, count, sent);
        peer_->take(data, count);
        sent = count;
        return 0;
    }
    int32_t sendWithoutWait(int fd, const void* data, size_t count, size_t& sent) override {
        return fd == kSocket ? send(fd, data, count, sent) : ScriptedNetwork::sendWithoutWait(fd, data, count, sent);
    }
    int32_t receive(int fd, void* buffer, size_t count, size_t& received) override {
        if (fd != kSocket) return ScriptedNetwork::receive(fd, buffer, count, received);
        received = peer_->give(buffer, count);
        return 0;
    }
    int32_t peek(int fd, void* buffer, size_t count, size_t& seen) override {
        if (fd != kSocket) return ScriptedNetwork::peek(fd, buffer, count, seen);
        seen = peer_->peek(buffer, count);
        return 0;
    }

private:
    TlsPeer* peer_ = nullptr;
};

struct Setting {
    Setting() {
        Ulmaro::Platform::installClock(&clock);
        Ulmaro::Platform::installNetwork(&network);
        Ulmaro::Platform::installFileSystem(&files);
        log = UlmaroFuzz::quietLogging(0).log;
        directory = UlmaroFuzz::scratchDirectory() + "/received";
        std::filesystem::create_directories(directory);

        const UlmaroFuzz::CertificateFiles& certificates = UlmaroFuzz::certificateFiles();
        Ulmaro::Platform::TlsSettings settings;
        settings.certificateFile = certificates.server.certificate;
        settings.keyFile = certificates.server.key;
        settings.caFile = certificates.ca;
        std::string error;
        server = Ulmaro::Platform::TlsContext::create(settings, error);
        client = SSL_CTX_new(TLS_client_method());
        if (!server || client == nullptr ||
            SSL_CTX_use_certificate_chain_file(client, certificates.client.certificate.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(client, certificates.client.key.c_str(), SSL_FILETYPE_PEM) != 1) {
            std::abort();
        }
        SSL_CTX_set_verify(client, SSL_VERIFY_NONE, nullptr);
    }

    UlmaroFuzz::InstantClock clock;
    PeerNetwork network;
    UlmaroFuzz::UnsyncedFileSystem files;
    Ulmaro::ProtocolLog log;
    Ulmaro::ServerMetrics metrics;
    std::string directory;
    std::shared_ptr<const Ulmaro::Platform::TlsContext> server;
    SSL_CTX* client = nullptr;
    // The first handshake's session, which the others resume.
    SSL_SESSION* session = nullptr;
};

}  // namespace

int UlmaroFuzz::fuzzInput(const uint8_t* data, size_t size) {
    Setting& s = UlmaroFuzz::lasting<Setting>();
    if (size == 0) return 0;
    const uint8_t plan = data[0];
    TlsPeer peer(s.client, s.session, std::string(reinterpret_cast<const char*>(data) + 1, size - 1), plan);
    s.network.attach(&peer);
    {
        Ulmaro::SocketHandle socket(s.log);
        socket.setSocket(kSocket);
        socket.setHost("fuzz");
        socket.setAddress(Ulmaro::Platform::Ipv4Address{0x0A010203u, 40000});
        // The client is honest: its handshake never fails.
        if (!Ulmaro::TlsAcceptor::accept(socket, s.server, 30, s.metrics) || socket.tls() == nullptr) std::abort();
        if (s.session == nullptr && peer.done()) s.session = SSL_get1_session(peer.ssl());
        Ulmaro::Protocol protocol(&socket);
        for (int step = 0; step < 2; ++step) {
            try {
                UlmaroFuzz::receiveOne(protocol, plan >> (4 + 2 * step), s.directory + "/data.in");
            } catch (const Ulmaro::Exception&) {
                break;
            }
        }
    }
    UlmaroFuzz::clearDirectory(s.directory);
    return 0;
}
