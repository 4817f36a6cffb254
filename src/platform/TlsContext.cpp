#include "platform/TlsContext.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "platform/ErrorText.h"
#include "platform/MutexLock.h"

namespace Ulmaro::Platform {

namespace {

// The reason of the last library error of this thread, for an administrator;
// the queue is emptied.
std::string libraryReason() {
    unsigned long last = 0;
    while (const unsigned long code = ERR_get_error()) last = code;
    if (last == 0) return "not a usable PEM file";
    const char* reason = ERR_reason_error_string(last);
    return reason != nullptr ? reason : "not a usable PEM file";
}

// Why a file of the settings cannot be used before the library tries it; empty when it can be.
std::string fileProblem(const std::string& path) {
    struct stat facts {};
    if (::stat(path.c_str(), &facts) != 0) return "cannot be read: " + errorDescription(errno);
    if (!S_ISREG(facts.st_mode)) return "is not a file";
    return std::string();
}

// Keys are never prompted for: a key under a pass phrase is refused.
int noPassPhrase(char* /*buffer*/, int /*size*/, int /*writing*/, void* /*user*/) { return 0; }

// The session a server gave the client goes to the client's context.
int keepNewSession(SSL* ssl, SSL_SESSION* session) {
    auto* context = static_cast<TlsContext*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
    if (context == nullptr) return 0;
    context->keepSession(session);
    return 1;
}

// The names every connection of a server shares: sessions resume only within it.
constexpr unsigned char kSessionContext[] = "ulmaro";

// Sessions a server keeps for clients to resume: each about 8 KiB with its
// client's certificate (P-256), so at most about 32 MiB.
constexpr long kServerSessions = 4096;

// Handshake threads kept free for the next handshakes: as many as may be
// under way at once on a busy server, so that they are seldom started anew
// (a thread's start and its random generators cost about a third of a
// resumed handshake); what they hold besides their stacks is what one
// handshake frees, some 15 KiB each.
constexpr size_t kKeptHandshakeThreads = 32;

class ContextHolder {
public:
    explicit ContextHolder(SSL_CTX* context) : context_(context) {}
    ~ContextHolder() { SSL_CTX_free(context_); }
    ContextHolder(const ContextHolder&) = delete;
    ContextHolder& operator=(const ContextHolder&) = delete;
    SSL_CTX* get() const { return context_; }
    SSL_CTX* release() {
        SSL_CTX* context = context_;
        context_ = nullptr;
        return context;
    }

private:
    SSL_CTX* context_;
};

// The certificate and key this side shows; false (and why) when they cannot be used.
bool loadIdentity(SSL_CTX* context, const TlsSettings& settings, std::string& error) {
    std::string problem = fileProblem(settings.certificateFile);
    if (problem.empty() && SSL_CTX_use_certificate_chain_file(context, settings.certificateFile.c_str()) != 1) {
        problem = libraryReason();
    }
    if (!problem.empty()) {
        error = "the certificate file \"" + settings.certificateFile + "\" " +
                (problem.rfind("cannot", 0) == 0 || problem.rfind("is not", 0) == 0 ? problem : "is refused: " + problem);
        return false;
    }
    problem = fileProblem(settings.keyFile);
    struct stat facts {};
    if (problem.empty() && ::stat(settings.keyFile.c_str(), &facts) == 0 && (facts.st_mode & S_IROTH) != 0) {
        problem = "may be read by every user of the machine (chmod o-r)";
    }
    if (problem.empty() && (SSL_CTX_use_PrivateKey_file(context, settings.keyFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
                            SSL_CTX_check_private_key(context) != 1)) {
        const bool mismatch = ERR_GET_REASON(ERR_peek_last_error()) == X509_R_KEY_VALUES_MISMATCH;
        problem = mismatch ? "is not the key of the certificate \"" + settings.certificateFile + "\""
                           : "is refused: " + libraryReason();
        ERR_clear_error();
    }
    if (!problem.empty()) {
        error = "the key file \"" + settings.keyFile + "\" " + problem;
        return false;
    }
    return true;
}

bool loadTrust(SSL_CTX* context, const TlsSettings& settings, std::string& error) {
    const bool server = settings.role == TlsSettings::Role::Server;
    if (settings.caFile.empty()) {
        if (!server && SSL_CTX_set_default_verify_paths(context) != 1) {
            error = "the system's CAs cannot be read: " + libraryReason();
            return false;
        }
        return true;
    }
    std::string problem = fileProblem(settings.caFile);
    if (problem.empty() && SSL_CTX_load_verify_locations(context, settings.caFile.c_str(), nullptr) != 1) {
        problem = "is refused: " + libraryReason();
    }
    if (problem.empty() && server) {
        // The client is told which CAs it may answer with.
        STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(settings.caFile.c_str());
        if (names == nullptr) {
            problem = "holds no certificate";
        } else {
            SSL_CTX_set_client_CA_list(context, names);
        }
    }
    if (!problem.empty()) {
        ERR_clear_error();
        error = "the CA file \"" + settings.caFile + "\" " + problem;
        return false;
    }
    return true;
}

}  // namespace

std::shared_ptr<TlsContext> TlsContext::create(const TlsSettings& settings, std::string& error) {
    ERR_clear_error();
    const bool server = settings.role == TlsSettings::Role::Server;
    if (server && (settings.certificateFile.empty() || settings.keyFile.empty())) {
        error = "a TLS server needs a certificate and its key";
        return nullptr;
    }
    if (!server && settings.certificateFile.empty() != settings.keyFile.empty()) {
        error = "a client certificate needs its key, and a key its certificate";
        return nullptr;
    }
    if (!server && settings.peerName.empty()) {
        error = "the name the server's certificate must carry is not set";
        return nullptr;
    }
    ContextHolder context(SSL_CTX_new(server ? TLS_server_method() : TLS_client_method()));
    if (context.get() == nullptr) {
        error = "no TLS context: " + libraryReason();
        return nullptr;
    }
    SSL_CTX* raw = context.get();
    SSL_CTX_set_min_proto_version(raw, settings.minVersion == TlsVersion::Tls13 ? TLS1_3_VERSION : TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(raw, TLS1_3_VERSION);
    // A peer that closes without saying so ends the conversation like one that
    // closes a plain connection: the protocol's own replies tell what arrived.
    SSL_CTX_set_options(raw, SSL_OP_NO_RENEGOTIATION | SSL_OP_IGNORE_UNEXPECTED_EOF |
                                 (server ? SSL_OP_CIPHER_SERVER_PREFERENCE : 0));
    SSL_CTX_set_default_passwd_cb(raw, &noPassPhrase);
    // An idle connection holds no record buffers: thousands of them stay small.
    SSL_CTX_set_mode(raw, SSL_MODE_RELEASE_BUFFERS);
    const bool identity = server || !settings.certificateFile.empty();
    if (identity && !loadIdentity(raw, settings, error)) return nullptr;
    if (!loadTrust(raw, settings, error)) return nullptr;
    if (server) {
        SSL_CTX_set_session_id_context(raw, kSessionContext, sizeof kSessionContext - 1);
        // Sessions stay in the server's memory and a ticket only names one: a
        // ticket that carried the session would be decoded, the client's
        // certificate with it, on every resumption, which costs more than the
        // rest of the handshake. One ticket a connection, as the client keeps
        // only the last; the cache is bounded, its oldest sessions go first.
        SSL_CTX_set_options(raw, SSL_OP_NO_TICKET);
        SSL_CTX_set_num_tickets(raw, 1);
        SSL_CTX_sess_set_cache_size(raw, kServerSessions);
        if (!settings.caFile.empty()) SSL_CTX_set_verify(raw, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    } else {
        SSL_CTX_set_verify(raw, SSL_VERIFY_PEER, nullptr);
        X509_VERIFY_PARAM* check = SSL_CTX_get0_param(raw);
        X509_VERIFY_PARAM_set_hostflags(check, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        const int named = isIpv4Address(settings.peerName)
                              ? X509_VERIFY_PARAM_set1_ip_asc(check, settings.peerName.c_str())
                              : X509_VERIFY_PARAM_set1_host(check, settings.peerName.c_str(), 0);
        if (named != 1) {
            ERR_clear_error();
            error = "\"" + settings.peerName + "\" is no host name";
            return nullptr;
        }
        SSL_CTX_set_session_cache_mode(raw, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
        SSL_CTX_sess_set_new_cb(raw, &keepNewSession);
    }
    return std::shared_ptr<TlsContext>(new TlsContext(settings, context.release()));
}

bool TlsContext::isIpv4Address(const std::string& text) {
    in_addr address{};
    return ::inet_pton(AF_INET, text.c_str(), &address) == 1;
}

std::string TlsContext::subjectOf(const x509_st* certificate) {
    BIO* out = certificate != nullptr ? BIO_new(BIO_s_mem()) : nullptr;
    if (out == nullptr) return std::string();
    X509_NAME_print_ex(out, X509_get_subject_name(certificate), 0, XN_FLAG_RFC2253);
    char* data = nullptr;
    const long length = BIO_get_mem_data(out, &data);
    std::string text(data != nullptr ? data : "", length > 0 ? static_cast<size_t>(length) : 0);
    BIO_free(out);
    return text;
}

TlsContext::TlsContext(const TlsSettings& settings, SSL_CTX* context)
    : settings_(settings), context_(context), handshakeThreads_("tls-handshake", kKeptHandshakeThreads) {
    SSL_CTX_set_app_data(context_, this);
}

TlsContext::~TlsContext() {
    if (session_ != nullptr) SSL_SESSION_free(session_);
    SSL_CTX_free(context_);
}

std::string TlsContext::certificateSummary() const {
    X509* certificate = SSL_CTX_get0_certificate(context_);
    if (certificate == nullptr) return std::string();
    std::string text = subjectOf(certificate);
    std::tm until{};
    if (ASN1_TIME_to_tm(X509_get0_notAfter(certificate), &until) == 1) {
        char stamp[32] = {};
        std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &until);
        text += std::string(", valid until ") + stamp + " UTC";
        if (X509_cmp_current_time(X509_get0_notAfter(certificate)) < 0) text += " (expired)";
    }
    return text;
}

SSL_SESSION* TlsContext::sessionToResume() const {
    // A copy of its own for each connection: connections that open at once
    // must not share one session's state.
    MutexLock hold(mutex_);
    return session_ != nullptr ? SSL_SESSION_dup(session_) : nullptr;
}

void TlsContext::keepSession(SSL_SESSION* session) {
    if (session == nullptr) return;
    // A copy of its own: the connection's session is marked spent when that
    // connection ends out of order, which says nothing of the server's ticket.
    SSL_SESSION* copy = SSL_SESSION_is_resumable(session) == 1 ? SSL_SESSION_dup(session) : nullptr;
    SSL_SESSION_free(session);
    if (copy == nullptr) return;
    SSL_SESSION* previous = nullptr;
    {
        MutexLock hold(mutex_);
        previous = session_;
        session_ = copy;
    }
    if (previous != nullptr) SSL_SESSION_free(previous);
}

}  // namespace Ulmaro::Platform
