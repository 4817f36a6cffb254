/*
 * Maps each handshake failure to the fixed label under which the metrics count it.
 */
#include "platform/TlsFailure.h"

namespace Ulmaro::Platform {

const char* tlsFailureLabel(TlsFailure failure) {
    switch (failure) {
        case TlsFailure::None: return "none";
        case TlsFailure::Connection: return "connection";
        case TlsFailure::TimedOut: return "timeout";
        case TlsFailure::NotTls: return "not_tls";
        case TlsFailure::Version: return "version";
        case TlsFailure::NoCertificate: return "no_certificate";
        case TlsFailure::UnknownCa: return "unknown_ca";
        case TlsFailure::Expired: return "expired";
        case TlsFailure::NotYetValid: return "not_yet_valid";
        case TlsFailure::WrongName: return "wrong_name";
        case TlsFailure::BadCertificate: return "bad_certificate";
        case TlsFailure::Protocol: return "protocol";
    }
    // Reached only by a value outside the listed enumerators, which is then counted as a protocol
    // failure.
    return "protocol";
}

}  // namespace Ulmaro::Platform
