#include "network/ReplyAfterSync.h"

#include <exception>

#include "network/Protocol.h"
#include "network/SocketHandle.h"
#include "network/SocketOps.h"
#include "platform/Clock.h"
#include "platform/Network.h"

namespace Ulmaro {

ReplyAfterSync::ReplyAfterSync(Protocol& protocol, std::string bytes)
    : protocol_(protocol),
      fd_(protocol.getSocket() != nullptr ? protocol.getSocket()->getSocket() : Platform::kNoSocket),
      bytes_(std::move(bytes)) {}

void ReplyAfterSync::succeeded() noexcept {
    Platform::Network& network = Platform::currentNetwork();
    // Never a wait on another's peer: the sync's other members wait for theirs.
    size_t sent = 0;
    if (network.sendWithoutWait(fd_, bytes_.data(), bytes_.size(), sent) != 0) sent = 0;
    sent_ = sent;
    sentAt_ = Platform::currentClock().monotonicMilliseconds();
    sentTime_.setToNow();
    // The peer waits for the rest, which the connection's thread sends itself
    // (or meets the send's failure): its wait for the peer ends now.
    if (sent_ < bytes_.size()) network.shutdownReceive(fd_);
}

void ReplyAfterSync::logAcknowledged(LogBatch& lines) noexcept {
    // A reply not out whole is finished, and its line written, by the connection.
    if (!line_ || sent_ < bytes_.size()) return;
    try {
        line_(lines, sentAt_, sentTime_);
        lineLogged_ = true;
    } catch (const std::exception&) {
        // No memory for the line: left to the connection, which logs it as ever.
    }
}

void ReplyAfterSync::failed() noexcept { Platform::currentNetwork().shutdownReceive(fd_); }

void ReplyAfterSync::await() noexcept {
    SocketOps::receiveAhead(*protocol_.getSocket());
    awaitEnded_ = Platform::currentClock().monotonicMilliseconds();
}

void ReplyAfterSync::finish() {
    // A peer silent until its reply came (a sync slower than its idle
    // time-out) kept to its pace: its time starts now.
    if (sentAt_ >= awaitEnded_) protocol_.getSocket()->forgiveKeptOverrun();
    if (ConnectionActivity* activity = protocol_.getSocket()->activity()) activity->addSent(sent_);
    if (sent_ < bytes_.size()) protocol_.sendEncoded(bytes_.data() + sent_, bytes_.size() - sent_);
}

}  // namespace Ulmaro
