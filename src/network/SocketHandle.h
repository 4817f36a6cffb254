#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "network/ConnectionActivity.h"
#include "network/ProtocolLog.h"
#include "network/ReceiveBuffer.h"
#include "network/ReceivePace.h"
#include "platform/Network.h"
#include "platform/TlsConnection.h"

namespace Ulmaro {

// One TCP socket with the peer as text, the port, the peer's address, a
// display name for logs, the log its operations write to and its last
// socket error. Whoever holds the handle may close the socket; a handle
// without a socket (Platform::kNoSocket) has nothing to close. Used by one
// thread at a time.
class SocketHandle {
public:
    // Empty host, port 0, no socket, the default name "unknown" + a
    // process-wide serial number of at least four digits.
    explicit SocketHandle(ProtocolLog log = ProtocolLog());
    // Closes a socket still open.
    virtual ~SocketHandle();
    SocketHandle(const SocketHandle&) = delete;
    SocketHandle& operator=(const SocketHandle&) = delete;

    std::string getName() const { return name_; }
    void setName(const std::string& name);
    std::string getHost() const { return host_; }
    void setHost(const std::string& host) { host_ = host; }
    uint16_t getPort() const { return port_; }
    void setPort(uint16_t port) { port_ = port; }
    const Platform::Ipv4Address& getAddress() const { return address_; }
    void setAddress(const Platform::Ipv4Address& address) { address_ = address; }
    int getSocket() const { return socket_; }
    // A new socket starts plain, with nothing received.
    void setSocket(int socket) {
        socket_ = socket;
        tls_.reset();
        input_.clear();
        keptFailure_ = 0;
    }
    bool isOpen() const { return socket_ != Platform::kNoSocket; }
    // The pace the peer must keep while this side receives.
    ReceivePace& pace() { return pace_; }
    // What was received on the socket and not yet taken.
    ReceiveBuffer& input() { return input_; }
    // Where a served connection shows its bytes and state; nullptr for none.
    void setActivity(std::shared_ptr<ConnectionActivity> activity) {
        activity_ = std::move(activity);
        pace_.setActivity(activity_.get());
    }
    ConnectionActivity* activity() const { return activity_.get(); }
    // The TLS the bytes travel in once its handshake is done; nullptr for a
    // plain connection. Closing the socket ends it first; it is kept, to
    // tell what failed, until another socket is set.
    Platform::TlsConnection* tls() const { return tls_.get(); }
    void setTls(std::unique_ptr<Platform::TlsConnection> tls) { tls_ = std::move(tls); }
    // Where the socket's operations, and the conversation over it, log.
    const ProtocolLog& log() const { return log_; }
    // The last failure of an operation on the socket: an errno value or a
    // negative resolver number (0: none yet).
    int32_t lastError() const { return lastError_; }
    // Records a failure (0 changes nothing) and hands it back.
    int32_t noteError(int32_t code) {
        if (code != 0) lastError_ = code;
        return code;
    }

    // A receive's failure kept for the next receive to report (overrun: the
    // peer fell behind its pace), and taken by it: 0 when none is kept.
    void keepFailure(int32_t code, bool overrun) {
        keptFailure_ = code;
        keptOverrun_ = overrun;
    }
    // Drops a kept failure that was the peer falling behind its pace.
    void forgiveKeptOverrun() {
        if (keptOverrun_) keptFailure_ = 0;
    }
    int32_t takeKeptFailure(bool& overrun) {
        const int32_t code = keptFailure_;
        overrun = keptOverrun_;
        keptFailure_ = 0;
        return code;
    }

    // Appends " (name)" to the host when the peer's address has a reverse
    // name that is a plain host name and leads back to the address.
    void resolvePeerName();
    // True when the socket is closed now (or was already); false keeps it.
    bool close();
    // Who closes the socket instead of the handle: the registry of a served
    // connection, which must never reach a descriptor after it was closed.
    // Returns 0 or the error number, as the network's close does.
    void setCloser(std::function<int32_t()> closer) { closer_ = std::move(closer); }

private:
    std::string host_;
    uint16_t port_ = 0;
    std::string name_;
    Platform::Ipv4Address address_;
    int socket_ = Platform::kNoSocket;
    std::function<int32_t()> closer_;
    std::shared_ptr<ConnectionActivity> activity_;
    ReceivePace pace_;
    ReceiveBuffer input_;
    std::unique_ptr<Platform::TlsConnection> tls_;
    const ProtocolLog log_;
    int32_t lastError_ = 0;
    int32_t keptFailure_ = 0;
    bool keptOverrun_ = false;
};

}  // namespace Ulmaro
