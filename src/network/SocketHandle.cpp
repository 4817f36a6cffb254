#include "network/SocketHandle.h"

#include <atomic>

#include "network/ProtocolLog.h"

namespace Ulmaro {

namespace {

std::atomic<uint32_t> serialNumber{0};

std::string defaultName() {
    std::string digits = std::to_string(serialNumber.fetch_add(1, std::memory_order_relaxed) + 1);
    if (digits.size() < 4) digits.insert(0, 4 - digits.size(), '0');
    return "unknown" + digits;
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

SocketHandle::SocketHandle() : name_(defaultName()) {
    ProtocolLog::debug(3, "SocketHandle: Created " + name_);
}

SocketHandle::~SocketHandle() {
    try {
        ProtocolLog::debug(4, "SocketHandle: Destroying socket " + name_);
        if (isOpen()) {
            close();
        } else {
            ProtocolLog::debug(4, "SocketHandle: We do not own socket " + name_ + ", so we do not close it");
        }
        if (ProtocolLog::wants(4)) {
            std::string text = "SocketHandle: Destroyed " + name_;
            if (!host_.empty()) text += ", host " + ProtocolLog::quoted(host_);
            if (port_ != 0) text += ", port number " + std::to_string(port_);
            ProtocolLog::debug(4, text + ".");
        }
    } catch (...) {
        // Only building a log text can fail here; a destructor has no one to tell.
    }
}

void SocketHandle::setName(const std::string& name) {
    ProtocolLog::debug(4, "SocketHandle: Changed name from " + name_ + " to " + name + ".");
    name_ = name;
}

void SocketHandle::resolvePeerName() {
    Platform::Network& network = Platform::currentNetwork();
    std::string name;
    int32_t code = network.resolveAddress(address_.address, name);
    if (code != 0) {
        ProtocolLog::debug(code == Platform::SocketError::kNoData ? 4 : 2,
                           "SocketHandle: Socket WSA error, code " + std::to_string(code));
        return;
    }
    // A peer chooses its own reverse name: take it only when it is a plain
    // name whose forward look-up gives the peer's address back.
    uint32_t forward = 0;
    if (!isPlainHostName(name) || network.resolveHost(name, forward) != 0 || forward != address_.address) {
        ProtocolLog::debug(2, "SocketHandle: The reverse name of " + Platform::dottedAddress(address_.address) +
                                  " is not used, as it does not lead back to the address");
        return;
    }
    host_ += " (" + name + ")";
}

bool SocketHandle::close() {
    ProtocolLog::debug(4, "SocketHandle: Attempting to close socket " + name_);
    std::string report = "SocketHandle: Close " + name_;
    if (!host_.empty()) report += ", host " + ProtocolLog::quoted(host_);
    if (port_ != 0) report += ", port number " + std::to_string(port_);
    report += " - ";
    if (!isOpen()) {
        ProtocolLog::debug(4, report + "FAILED because connection was already closed.");
        return true;
    }
    if (Platform::currentNetwork().close(socket_) != 0) {
        ProtocolLog::debug(1, report + "FAILED.");
        return false;
    }
    socket_ = Platform::kNoSocket;
    ProtocolLog::debug(4, report + "SUCCEEDED.");
    return true;
}

}  // namespace Ulmaro
