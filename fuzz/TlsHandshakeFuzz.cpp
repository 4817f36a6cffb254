// Feeds arbitrary bytes, as a peer's first bytes on the TLS port, to the
// server's side of the handshake, with the server's certificate and, for
// inputs of odd length, client certificates required: every input is
// refused with a reason (logged and counted), never crashes or hangs, and
// leaves the connection without TLS. A peer that never sees the server's
// answers cannot finish a handshake, so none is accepted. The certificates
// are made as the tests make theirs.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "FuzzSupport.h"
#include "common/ServerMetrics.h"
#include "network/SocketHandle.h"
#include "network/TlsAcceptor.h"
#include "platform/TlsContext.h"
#include "platform/TlsSettings.h"

namespace {

using UlmaroFuzz::ScriptedNetwork;

// The connection's idle time-out, which bounds the handshake.
constexpr uint32_t kIdleSeconds = 30;

std::shared_ptr<const Ulmaro::Platform::TlsContext> serverContext(bool requireClient) {
    const UlmaroFuzz::CertificateFiles& certificates = UlmaroFuzz::certificateFiles();
    Ulmaro::Platform::TlsSettings settings;
    settings.certificateFile = certificates.server.certificate;
    settings.keyFile = certificates.server.key;
    if (requireClient) settings.caFile = certificates.ca;
    std::string error;
    std::shared_ptr<const Ulmaro::Platform::TlsContext> context = Ulmaro::Platform::TlsContext::create(settings, error);
    if (!context) std::abort();
    return context;
}

struct Setting {
    Setting() {
        Ulmaro::Platform::installClock(&clock);
        Ulmaro::Platform::installNetwork(&network);
        log = UlmaroFuzz::quietLogging(0).log;
    }

    UlmaroFuzz::InstantClock clock;
    ScriptedNetwork network;
    Ulmaro::ProtocolLog log;
    Ulmaro::ServerMetrics metrics;
    const std::shared_ptr<const Ulmaro::Platform::TlsContext> open = serverContext(false);
    const std::shared_ptr<const Ulmaro::Platform::TlsContext> mutual = serverContext(true);
};

}  // namespace

int UlmaroFuzz::fuzzInput(const uint8_t* data, size_t size) {
    Setting& s = UlmaroFuzz::lasting<Setting>();
    // Inputs of odd length also build every debug text.
    Ulmaro::LoggerUnit::setDebugLevel(size % 2 == 1 ? 5 : 0);
    s.network.script(data, size);
    Ulmaro::SocketHandle socket(s.log);
    socket.setSocket(ScriptedNetwork::kSocket);
    socket.setHost("fuzz");
    socket.setAddress(Ulmaro::Platform::Ipv4Address{0x0A010203u, 40000});
    if (Ulmaro::TlsAcceptor::accept(socket, size % 2 == 1 ? s.mutual : s.open, kIdleSeconds, s.metrics) ||
        socket.tls() != nullptr) {
        std::abort();
    }
    return 0;
}
