#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "common/DateTime.h"
#include "store/GroupCommit.h"

namespace Ulmaro {

class Protocol;

// The reply to a received file, sent by the leader of the sync that makes
// the file durable as soon as that sync has ended, while the connection's
// thread waits for its peer's next message instead of for the sync. The
// connection's thread sends nothing before its commit has returned, which
// is after the leader's word, so that the socket is never written by two
// threads at once. When the file is not durable the leader only ends that
// wait, and the connection answers the failure itself as ever. For a plain
// connection: TLS state is never shared between threads.
//
// Made and finished by the connection's thread; the leader calls succeeded
// or failed once, in between.
class ReplyAfterSync : public GroupCommit::Handoff {
public:
    // The reply's bytes as they go on the wire.
    ReplyAfterSync(Protocol& protocol, std::string bytes);

    // What the connection logs once the file is acknowledged, given when the
    // reply went out (monotonic milliseconds): the leader adds it to its
    // round's lines when it sent the whole reply. Called on the leader's
    // thread while the connection's waits, so it reads the connection's
    // state only.
    // The line is stamped with sentTime, when the reply went out.
    using Line = std::function<void(LogBatch& lines, int64_t sentAt, const DateTime& sentTime)>;
    void setLine(Line line) { line_ = std::move(line); }

    void succeeded() noexcept override;
    void failed() noexcept override;
    void await() noexcept override;
    void logAcknowledged(LogBatch& lines) noexcept override;

    // After the commit returned: whether the leader took the line.
    bool lineLogged() const { return lineLogged_; }

    // After the commit returned: whether the leader sent any of the reply.
    bool begun() const { return sent_ > 0; }
    // Sends what the leader could not (a peer that leaves its replies
    // unread); PR_SEND when that fails.
    void finish();
    // When the leader sent it (monotonic milliseconds).
    int64_t sentAt() const { return sentAt_; }

private:
    Protocol& protocol_;
    const int fd_;
    const std::string bytes_;
    Line line_;
    // Written by the leader before its word.
    size_t sent_ = 0;
    int64_t sentAt_ = 0;
    DateTime sentTime_{0};
    bool lineLogged_ = false;
    // When the wait for the peer ended (monotonic milliseconds).
    int64_t awaitEnded_ = 0;
};

}  // namespace Ulmaro
