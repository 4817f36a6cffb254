/*
 * Decides how long a connection may wait for its peer. Message and Transfer are scoped guards that
 * count nested sections. A Transfer saves and zeroes the message count, so file bytes are timed by
 * transfer windows until it ends. waitLimit times a started message from its first byte and a
 * transfer from the start of its current window; otherwise it allows the full idle time from now.
 * noteReceived moves these marks forward and reports bytes and state to the ConnectionActivity
 * when one is attached.
 */
#include "network/ReceivePace.h"

#include <algorithm>

#include "network/ConnectionActivity.h"
#include "platform/Clock.h"

namespace Ulmaro {

int64_t ReceivePace::waitLimit(int64_t now) const {
    // An idle time-out of 0 or less means waits have no limit.
    if (idleMilliseconds_ <= 0) return kNoLimit;
    int64_t deadline = now + idleMilliseconds_;
    if (messages_ > 0) {
        // A message with no byte yet is only awaited, so it keeps the deadline of now plus the
        // idle time.
        if (messageStarted_) deadline = messageStart_ + idleMilliseconds_;
    } else if (transfers_ > 0) {
        deadline = windowStart_ + idleMilliseconds_;
    }
    // With an idle time of 600000 ms, a message started at 1000 and now at 700000, the deadline
    // 601000 has passed, so the result is 0.
    return std::max<int64_t>(0, deadline - now);
}

void ReceivePace::noteReceived(size_t count, int64_t now) {
    if (count == 0) return;
    if (activity_ != nullptr) activity_->addReceived(count);
    if (messages_ > 0) {
        if (!messageStarted_) {
            messageStarted_ = true;
            messageStart_ = now;
            showState();
        }
    } else if (transfers_ > 0) {
        windowBytes_ += count;
        // The window restarts only after a full window of bytes, and bytes counted so far are
        // dropped, so each idle period needs kTransferBytesPerWindow new bytes.
        if (windowBytes_ >= kTransferBytesPerWindow) {
            windowStart_ = now;
            windowBytes_ = 0;
        }
    }
}

std::string ReceivePace::overrunText() const {
    const std::string seconds = std::to_string(idleTimeoutSeconds()) + " s";
    if (messages_ > 0 && messageStarted_) return "did not complete a message within " + seconds + " of its first byte";
    if (messages_ == 0 && transfers_ > 0) {
        return "sent fewer than " + std::to_string(kTransferBytesPerWindow) + " bytes of a file in " + seconds;
    }
    return "stayed silent for " + seconds;
}

void ReceivePace::showState() const {
    if (activity_ == nullptr) return;
    // A message counts from its first byte: before it the peer is only awaited.
    ConnectionActivity::State state = ConnectionActivity::State::Idle;
    if (messages_ > 0 && messageStarted_) {
        state = ConnectionActivity::State::Message;
    } else if (transfers_ > 0) {
        state = ConnectionActivity::State::File;
    }
    activity_->setState(state);
}

ReceivePace::Message::Message(ReceivePace& pace) : pace_(pace) {
    // Only the outermost message clears the start, so nested messages keep the outer message's
    // first byte.
    if (pace_.messages_++ == 0) pace_.messageStarted_ = false;
}

ReceivePace::Message::~Message() {
    if (--pace_.messages_ == 0) pace_.showState();
}

ReceivePace::Transfer::Transfer(ReceivePace& pace) : pace_(pace), outerMessages_(pace.messages_) {
    // The content of a file is no part of the message around it.
    pace_.messages_ = 0;
    // Only the outermost transfer opens a window; nested ones share it.
    if (pace_.transfers_++ == 0) {
        pace_.windowStart_ = Platform::currentClock().monotonicMilliseconds();
        pace_.windowBytes_ = 0;
    }
    pace_.showState();
}

ReceivePace::Transfer::~Transfer() {
    --pace_.transfers_;
    // Restores the message count saved at construction, so a message around the file resumes its
    // own timing.
    pace_.messages_ = outerMessages_;
    pace_.showState();
}

}  // namespace Ulmaro
