#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace Ulmaro {

class ConnectionActivity;

// The pace a peer must keep on one connection, in its idle time-out T, so
// that a slow peer cannot hold the connection's thread:
//  - between messages, a peer may stay silent for T;
//  - a message (tag, integer, string) must be complete within T of its first byte;
//  - inside a file transfer, every kTransferBytesPerWindow bytes must follow
//    the ones before within T (a slow link keeps up, a trickle does not).
// T = 0 sets no limit. Scopes mark the messages and transfers; the innermost
// rule applies. Times are monotonic milliseconds. Used by the thread of its
// connection only.
class ReceivePace {
public:
    static constexpr uint64_t kTransferBytesPerWindow = 1024;
    static constexpr int64_t kNoLimit = -1;

    ReceivePace() = default;
    ReceivePace(const ReceivePace&) = delete;
    ReceivePace& operator=(const ReceivePace&) = delete;

    // socketTimesOut: the socket's own receive time-out is the same T, so
    // that a receive that may wait for all of T needs no wait before it.
    void setIdleTimeout(uint32_t seconds, bool socketTimesOut = false) {
        idleMilliseconds_ = int64_t{seconds} * 1000;
        socketTimesOut_ = socketTimesOut && seconds > 0;
    }
    uint32_t idleTimeoutSeconds() const { return static_cast<uint32_t>(idleMilliseconds_ / 1000); }

    // Where the bytes received and the receive's state are shown to other
    // threads; nullptr (the default) shows them nowhere. Not owned.
    void setActivity(ConnectionActivity* activity) { activity_ = activity; }

    // How long a receive starting now may wait for bytes: kNoLimit, or 0
    // when the time is up (bytes already there still count).
    int64_t waitLimit(int64_t now) const;
    // Whether a receive that may wait limit (from waitLimit) can leave the
    // wait to the socket's own receive time-out.
    bool socketBounds(int64_t limit) const { return socketTimesOut_ && limit >= idleMilliseconds_; }
    // Whether nothing of the message awaited has come yet (between
    // messages, too): the peer is then most likely still to send.
    bool awaitsMessage() const { return messages_ > 0 ? !messageStarted_ : transfers_ == 0; }
    // Bytes a receive brought.
    void noteReceived(size_t count, int64_t now);
    // What the peer failed to do, for the log: "stayed silent for 3 s".
    std::string overrunText() const;

    // While one lives, the receives form one message.
    class Message {
    public:
        explicit Message(ReceivePace& pace);
        ~Message();
        Message(const Message&) = delete;
        Message& operator=(const Message&) = delete;

    private:
        ReceivePace& pace_;
    };

    // While one lives, the receives carry a file's content.
    class Transfer {
    public:
        explicit Transfer(ReceivePace& pace);
        ~Transfer();
        Transfer(const Transfer&) = delete;
        Transfer& operator=(const Transfer&) = delete;

    private:
        ReceivePace& pace_;
        const int32_t outerMessages_;
    };

private:
    void showState() const;

    ConnectionActivity* activity_ = nullptr;
    int64_t idleMilliseconds_ = 0;
    bool socketTimesOut_ = false;
    // Messages and transfers open; a message inside a transfer (its size) is a message.
    int32_t messages_ = 0;
    int32_t transfers_ = 0;
    bool messageStarted_ = false;
    int64_t messageStart_ = 0;
    int64_t windowStart_ = 0;
    uint64_t windowBytes_ = 0;
};

}  // namespace Ulmaro
