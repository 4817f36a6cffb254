#include "platform/TlsFailure.h"

namespace Ulmaro::Platform {

const char* tlsFailureLabel(TlsFailure failure) {
    switch (failure) {
        case TlsFailure::None: return "none";
        case TlsFailure::Connection: return "connection";
        case TlsFailure::TimedOut: return "timeout";
        case TlsFailure::NotTls: return "not-tls";
        case TlsFailure::Version: return "version";
        case TlsFailure::NoCertificate: return "no-certificate";
        case TlsFailure::UnknownCa: return "unknown-ca";
        case TlsFailure::Expired: return "expired";
        case TlsFailure::NotYetValid: return "not-yet-valid";
        case TlsFailure::WrongName: return "wrong-name";
        case TlsFailure::BadCertificate: return "bad-certificate";
        case TlsFailure::Protocol: return "protocol";
    }
    return "protocol";
}

}  // namespace Ulmaro::Platform
