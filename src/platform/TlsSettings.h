#pragma once

#include <string>

namespace Ulmaro::Platform {

// The lowest TLS version one side speaks; TLS 1.3 is preferred either way.
enum class TlsVersion { Tls12, Tls13 };

// What one side of TLS links shows and checks. Files are PEM.
struct TlsSettings {
    enum class Role { Server, Client };

    Role role = Role::Server;
    // The certificate (with its chain) this side shows, and its private key.
    // A server needs both; a client shows one only when both are given.
    std::string certificateFile;
    std::string keyFile;
    // The CAs the peer's certificate must chain to. A server with one asks
    // every client for a certificate and refuses a client without one; a
    // client without one trusts the system's CAs.
    std::string caFile;
    // A client: the name (or IPv4 address) the server's certificate must be
    // issued to; it also goes out as the server name of the handshake.
    std::string peerName;
    TlsVersion minVersion = TlsVersion::Tls12;
};

}  // namespace Ulmaro::Platform
