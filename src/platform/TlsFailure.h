#pragma once

namespace Ulmaro::Platform {

// Why a TLS handshake failed, as the metrics count it and the logs say it.
enum class TlsFailure {
    None,
    // The connection broke, or the peer closed it, during the handshake.
    Connection,
    // The handshake was not done within its time.
    TimedOut,
    // The peer does not speak TLS (a plain client on the TLS port).
    NotTls,
    // No TLS version or cipher both sides speak.
    Version,
    // A certificate was required and the peer gave none.
    NoCertificate,
    // The certificate does not chain to a trusted CA (either side's verdict).
    UnknownCa,
    Expired,
    NotYetValid,
    // The certificate is not issued to the name the client asked for.
    WrongName,
    // Any other fault of a certificate.
    BadCertificate,
    // Any other breach of the protocol.
    Protocol,
};

// The label of a failure in the metrics: "unknown_ca", "expired", ...
const char* tlsFailureLabel(TlsFailure failure);
// Every failure but None, in the order above.
inline constexpr TlsFailure kTlsFailures[] = {
    TlsFailure::Connection,  TlsFailure::TimedOut, TlsFailure::NotTls,         TlsFailure::Version,
    TlsFailure::NoCertificate, TlsFailure::UnknownCa, TlsFailure::Expired,     TlsFailure::NotYetValid,
    TlsFailure::WrongName,   TlsFailure::BadCertificate, TlsFailure::Protocol,
};

}  // namespace Ulmaro::Platform
