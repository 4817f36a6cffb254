#include "network/SocketHandle.h"

#include <atomic>

#include "common/StringUtils.h"

namespace Ulmaro {

namespace {

std::atomic<uint32_t> serialNumber{0};

std::string defaultName() {
    std::string digits = std::to_string(serialNumber.fetch_add(1, std::memory_order_relaxed) + 1);
    padLeft(digits, 4, '0');
    return "unknown" + digits;
}

// What the log lines of a socket say of its peer, as far as it is known.
std::string peerText(const std::string& host, uint16_t port) {
    std::string text;
    if (!host.empty()) text += ", host " + quoted(host);
    if (port != 0) text += ", port number " + std::to_string(port);
    return text;
}

// Only letters, digits, dots and hyphens: the host text is split on
// parentheses later and its name is taken as the client's host.
bool isPlainHostName(const std::string& name) {
    if (name.empty() || name.size() > 253) return false;
    for (const char c : name) {
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                             c == '-';
        if (!allowed) return false;
    }
    return true;
}

}  // namespace

SocketHandle::SocketHandle(ProtocolLog log) : name_(defaultName()), log_(std::move(log)) {
    // The texts of these lines are made only where they are logged: a plain
    // connection's whole conversation costs little more than they would.
    if (log_.wants(3)) log_.debug(3, "SocketHandle: Created " + name_);
}

SocketHandle::~SocketHandle() {
    try {
        if (log_.wants(4)) log_.debug(4, "SocketHandle: Destroying socket " + name_);
        if (isOpen()) {
            close();
        } else if (log_.wants(4)) {
            log_.debug(4, "SocketHandle: We do not own socket " + name_ + ", so we do not close it");
        }
        if (log_.wants(4)) {
            log_.debug(4, "SocketHandle: Destroyed " + name_ + peerText(host_, port_) + ".");
        }
    } catch (...) {
        // Only building a log text can fail here; a destructor has no one to tell.
    }
}

void SocketHandle::setName(const std::string& name) {
    if (log_.wants(4)) log_.debug(4, "SocketHandle: Changed name from " + name_ + " to " + name + ".");
    name_ = name;
}

void SocketHandle::resolvePeerName() {
    Platform::Network& network = Platform::currentNetwork();
    std::string name;
    int32_t code = network.resolveAddress(address_.address, name);
    if (code != 0) {
        // A peer without a name is the common case.
        const bool nameless = Platform::isNoNameError(code);
        if (log_.wants(nameless ? 4 : 2)) {
            log_.debug(nameless ? 4 : 2, "SocketHandle: No name for " + Platform::dottedAddress(address_.address) +
                                                     ": " + Platform::socketErrorDescription(code));
        }
        return;
    }
    // A peer chooses its own reverse name: take it only when it is a plain
    // name whose forward look-up gives the peer's address back.
    uint32_t forward = 0;
    if (!isPlainHostName(name) || network.resolveHost(name, forward) != 0 || forward != address_.address) {
        log_.debug(2, "SocketHandle: The reverse name of " + Platform::dottedAddress(address_.address) +
                                  " is not used, as it does not lead back to the address");
        return;
    }
    host_ += " (" + name + ")";
}

bool SocketHandle::close() {
    const bool detailed = log_.wants(4);
    if (detailed) log_.debug(4, "SocketHandle: Attempting to close socket " + name_);
    const auto report = [this] { return "SocketHandle: Close " + name_ + peerText(host_, port_) + " - "; };
    if (!isOpen()) {
        if (detailed) log_.debug(4, report() + "FAILED because connection was already closed.");
        return true;
    }
    // The peer hears that the conversation ends, not that the link broke.
    // The TLS stays until another socket comes, to tell what failed.
    if (tls_) tls_->close();
    if ((closer_ ? closer_() : Platform::currentNetwork().close(socket_)) != 0) {
        if (log_.wants(1)) log_.debug(1, report() + "FAILED.");
        return false;
    }
    socket_ = Platform::kNoSocket;
    if (detailed) log_.debug(4, report() + "SUCCEEDED.");
    return true;
}

}  // namespace Ulmaro
