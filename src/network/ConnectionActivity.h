#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>

namespace Ulmaro {

// What one served connection is doing, for the page of open connections:
// its peer, when it was accepted, whether it is TLS and with which client
// certificate, the bytes it moved and what it receives now. The connection's thread writes it; any thread may read it (relaxed
// atomics: each figure is true, the set of them need not be one instant).
class ConnectionActivity {
public:
    // What the connection receives now.
    enum class State { Idle, Message, File };

    // peer: "ADDRESS:PORT"; acceptedSeconds: wall-clock seconds since 1970.
    ConnectionActivity(std::string peer, int64_t acceptedSeconds);
    ConnectionActivity(const ConnectionActivity&) = delete;
    ConnectionActivity& operator=(const ConnectionActivity&) = delete;

    const std::string& peer() const { return peer_; }
    int64_t acceptedSeconds() const { return acceptedSeconds_; }

    void addReceived(uint64_t bytes) { received_.fetch_add(bytes, std::memory_order_relaxed); }
    void addSent(uint64_t bytes) { sent_.fetch_add(bytes, std::memory_order_relaxed); }
    uint64_t bytesReceived() const { return received_.load(std::memory_order_relaxed); }
    uint64_t bytesSent() const { return sent_.load(std::memory_order_relaxed); }

    // The connection is TLS, with the client certificate's subject (empty
    // without one). Once, by the connection's thread, after its handshake.
    void setTls(std::string certificate) {
        certificate_ = std::move(certificate);
        tls_.store(true, std::memory_order_release);
    }
    bool tls() const { return tls_.load(std::memory_order_acquire); }
    // Empty before setTls, and without a certificate.
    std::string certificate() const { return tls() ? certificate_ : std::string(); }

    void setState(State state) { state_.store(state, std::memory_order_relaxed); }
    State state() const { return state_.load(std::memory_order_relaxed); }
    // "idle" (waiting for the peer's next message), "message", "file".
    static const char* stateName(State state);

private:
    const std::string peer_;
    const int64_t acceptedSeconds_;
    std::atomic<uint64_t> received_{0};
    std::atomic<uint64_t> sent_{0};
    std::atomic<State> state_{State::Idle};
    // Written once before tls_ is set (release); read only after it is seen set (acquire).
    std::string certificate_;
    std::atomic<bool> tls_{false};
};

}  // namespace Ulmaro
