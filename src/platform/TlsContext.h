#pragma once

#include <memory>
#include <string>

#include "platform/HandOffThreads.h"
#include "platform/Mutex.h"
#include "platform/TlsSettings.h"

struct ssl_ctx_st;
struct ssl_session_st;
struct x509_st;

namespace Ulmaro::Platform {

// The certificates, keys and rules of one side of TLS links (OpenSSL's
// SSL_CTX), read from their files once; every connection of that side
// shares it. A server's context keeps the sessions it gave out, so that a
// client coming back resumes without a full handshake; a client's keeps
// the last session its server gave, and offers it on its next connection.
// Files are read again by making a new context: one in use never changes.
// May be used from several threads.
class TlsContext {
public:
    // The context of the settings, or nullptr and why not in error: a file
    // that cannot be read or holds no usable certificate or key, a key that
    // is not the certificate's or that others may read, a server without a
    // certificate, a client without a peer name. Keys are never shown.
    static std::shared_ptr<TlsContext> create(const TlsSettings& settings, std::string& error);
    ~TlsContext();
    TlsContext(const TlsContext&) = delete;
    TlsContext& operator=(const TlsContext&) = delete;

    const TlsSettings& settings() const { return settings_; }
    bool isServer() const { return settings_.role == TlsSettings::Role::Server; }
    // The subject of the certificate this side shows and when it expires
    // ("CN=central.example, valid until 2027-01-31 12:00:00 UTC"); empty without one.
    std::string certificateSummary() const;

    // Whether a peer name is an IPv4 address rather than a host name.
    static bool isIpv4Address(const std::string& text);
    // A certificate's subject in the form of RFC 2253; empty for none.
    static std::string subjectOf(const x509_st* certificate);

    // What the connections of this context use.
    ssl_ctx_st* handle() const { return context_; }
    // A server: the threads its connections' handshakes run on.
    HandOffThreads& handshakeThreads() const { return handshakeThreads_; }
    // A client: the session to offer (a copy the caller frees), or nullptr.
    ssl_session_st* sessionToResume() const;
    // A client: keeps the session a server gave for the next connection.
    void keepSession(ssl_session_st* session);

private:
    TlsContext(const TlsSettings& settings, ssl_ctx_st* context);

    const TlsSettings settings_;
    ssl_ctx_st* const context_;
    mutable Mutex mutex_;  // guards session_
    ssl_session_st* session_ GUARDED_BY(mutex_) = nullptr;
    mutable HandOffThreads handshakeThreads_;
};

}  // namespace Ulmaro::Platform
