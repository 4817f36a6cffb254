#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "ProtocolTestSupport.h"
#include "network/FileReceiver.h"
#include "common/ProtocolException.h"
#include "network/Protocol.h"
#include "network/ReplyAfterSync.h"
#include "network/SocketOps.h"
#include "support/FakeClock.h"
#include "support/FaultyNetwork.h"
#include "support/Gzip.h"
#include "support/Thrown.h"

using namespace Ulmaro;
using UlmaroTest::handleOver;
using UlmaroTest::ProtocolSetUp;
using UlmaroTest::scalarBytes;
using UlmaroTest::SocketPair;
using UlmaroTest::TempDir;

namespace {

constexpr uint32_t kIdleSeconds = 3;

// A peer that sends its bytes a piece at a time, one piece every interval of
// the fake clock, the first at once.
class PacedPeer {
public:
    PacedPeer(int fd, std::string bytes, size_t piece, int64_t intervalMilliseconds, int64_t start)
        : fd_(fd), bytes_(std::move(bytes)), piece_(piece), interval_(intervalMilliseconds), next_(start) {}

    void at(int64_t now) {
        while (sent_ < bytes_.size() && now >= next_) {
            const size_t count = std::min(piece_, bytes_.size() - sent_);
            SocketPair::writeAll(fd_, bytes_.substr(sent_, count));
            sent_ += count;
            next_ += interval_;
        }
    }

private:
    const int fd_;
    const std::string bytes_;
    const size_t piece_;
    const int64_t interval_;
    int64_t next_;
    size_t sent_ = 0;
};

// One conversation whose peer keeps its own pace in the fake clock's time,
// with an idle time-out of 3 s.
class SlowPeerTest : public ::testing::Test {
protected:
    SlowPeerTest()
        : socket_(handleOver(pair_.releaseFirst(), "10.0.0.9", setUp_.protocolLog())), protocol_(socket_.get()) {
        SocketOps::setIdleTimeout(*socket_, kIdleSeconds);
        std::filesystem::create_directories(dir_.file("in"));
    }

    // The peer sends prefix at once, then bytes at its pace.
    void pace(const std::string& prefix, const std::string& bytes, size_t piece, int64_t intervalMilliseconds) {
        SocketPair::writeAll(pair_.second(), prefix);
        peer_ = std::make_unique<PacedPeer>(pair_.second(), bytes, piece, intervalMilliseconds,
                                            clock_.monotonicMilliseconds());
        peer_->at(clock_.monotonicMilliseconds());
        network_.simulateWaits(clock_, 100, [this](int64_t now) { peer_->at(now); });
    }
    int64_t elapsed() { return clock_.monotonicMilliseconds() - start_; }
    bool closedFor(const std::string& reason) const {
        return !socket_->isOpen() && setUp_.log().hasDebug("SocketOps: Closing the connection with \"10.0.0.9\": "
                                                            "the peer " + reason);
    }

    ProtocolSetUp setUp_;
    UlmaroTest::FakeClock clock_;
    UlmaroTest::FaultyNetwork network_;
    SocketPair pair_;
    TempDir dir_;
    std::unique_ptr<SocketHandle> socket_;
    Protocol protocol_;
    std::unique_ptr<PacedPeer> peer_;
    const int64_t start_ = clock_.monotonicMilliseconds();
};

TEST_F(SlowPeerTest, ASilentPeerIsClosedAfterTheIdleTimeOut) {
    pace("", "", 1, 1000);
    EXPECT_EQ(UlmaroTest::thrownCode<ProtocolException>([this] { protocol_.receiveType(); }),
              ProtocolException::PR_RECEIVE);
    EXPECT_EQ(elapsed(), 3000);
    EXPECT_TRUE(closedFor("stayed silent for 3 s"));
}

TEST_F(SlowPeerTest, AMessageMustBeCompleteWithinTheIdleTimeOutOfItsFirstByte) {
    struct Case {
        const char* name;
        int64_t interval;
        bool kept;
    };
    // A tag of 13 bytes, one byte at a time.
    for (const Case& c : {Case{"a byte every 2 s", 2000, false}, Case{"a byte every 200 ms", 200, true}}) {
        SocketPair pair;
        std::unique_ptr<SocketHandle> socket(handleOver(pair.releaseFirst(), "10.0.0.9", setUp_.protocolLog()));
        SocketOps::setIdleTimeout(*socket, kIdleSeconds);
        Protocol protocol(socket.get());
        // Silence before the first byte is the peer's right.
        clock_.advance(2500);
        const int64_t firstByte = clock_.monotonicMilliseconds() + 1000;
        PacedPeer peer(pair.second(), "PING_REQ_____", 1, c.interval, firstByte);
        network_.simulateWaits(clock_, 100, [&peer](int64_t now) { peer.at(now); });
        std::string tag;
        const int32_t code = UlmaroTest::thrownCode<ProtocolException>([&] { tag = protocol.receiveType(); });
        if (c.kept) {
            EXPECT_EQ(code, -1) << c.name;
            EXPECT_EQ(tag, "PING_REQ_____") << c.name;
        } else {
            EXPECT_EQ(code, ProtocolException::PR_RECEIVE) << c.name;
            EXPECT_EQ(clock_.monotonicMilliseconds(), firstByte + 3000) << c.name;
            EXPECT_FALSE(socket->isOpen()) << c.name;
            EXPECT_TRUE(setUp_.log().hasDebug("did not complete a message within 3 s of its first byte")) << c.name;
        }
    }
}

// While another thread's sync makes a received file durable and then sends
// its reply, the connection waits for the peer's next message: a peer silent
// for the idle time-out before its reply came has kept its pace, one silent
// as long after its reply has not.
TEST_F(SlowPeerTest, SilenceBeforeAReplyAnotherThreadSentIsThePeersRight) {
    for (const bool replySentFirst : {false, true}) {
        SocketPair pair;
        std::unique_ptr<SocketHandle> socket(handleOver(pair.releaseFirst(), "10.0.0.9", setUp_.protocolLog()));
        SocketOps::setIdleTimeout(*socket, kIdleSeconds);
        Protocol protocol(socket.get());
        network_.simulateWaits(clock_, 100, [](int64_t) {});
        const std::string bytes = Protocol::stringThenType("OK", "FL_ACKNOWLEDZ");
        ReplyAfterSync reply(protocol, bytes);
        if (replySentFirst) reply.succeeded();
        const int64_t silentFrom = clock_.monotonicMilliseconds();
        reply.await();
        EXPECT_EQ(clock_.monotonicMilliseconds() - silentFrom, 3000) << replySentFirst;
        if (!replySentFirst) reply.succeeded();
        reply.finish();
        EXPECT_EQ(SocketPair::readUpTo(pair.second(), bytes.size()), bytes) << replySentFirst;
        SocketPair::writeAll(pair.second(), "PING_REQ_____");
        std::string tag;
        const int32_t code = UlmaroTest::thrownCode<ProtocolException>([&] { tag = protocol.receiveType(); });
        if (replySentFirst) {
            EXPECT_EQ(code, ProtocolException::PR_RECEIVE);
            EXPECT_FALSE(socket->isOpen());
        } else {
            EXPECT_EQ(code, -1);
            EXPECT_EQ(tag, "PING_REQ_____");
        }
    }
}

TEST_F(SlowPeerTest, ATricklingFileTransferIsClosedAndLeavesNoFile) {
    // The size at once, then a byte every 2 s.
    pace(scalarBytes(8192), std::string(8192, 'x'), 1, 2000);
    const std::string target = dir_.file("in/data.in");
    EXPECT_EQ(UlmaroTest::thrownCode<ProtocolException>([&] { FileReceiver(protocol_).receiveAnswered(target, 1); }),
              ProtocolException::PR_RECEIVE);
    // Two bytes within the first window: fewer than 1024.
    EXPECT_EQ(elapsed(), 3000);
    EXPECT_TRUE(closedFor("sent fewer than 1024 bytes of a file in 3 s"));
    EXPECT_TRUE(dir_.names("in").empty());
}

TEST_F(SlowPeerTest, ASlowButSteadyFileTransferIsKept) {
    // 1,500 bytes every 2 s: 64 KiB take well over a minute, and are kept.
    const std::string content(65536, 'y');
    pace(scalarBytes(static_cast<uint32_t>(content.size())), content, 1500, 2000);
    const std::string target = dir_.file("in/data.in");
    FileReceiver(protocol_).receiveAnswered(target, 1);
    EXPECT_GT(elapsed(), 60000);
    EXPECT_EQ(TempDir::read(target), content);
    EXPECT_EQ(SocketPair::readUpTo(pair_.second(), 6), UlmaroTest::stringBytes("OK"));
    EXPECT_TRUE(socket_->isOpen());
}

TEST_F(SlowPeerTest, AFileWhoseFirstByteComesAloneIsStoredWhole) {
    // The first byte decides nothing alone: a gzip stream is told by two.
    struct Case {
        const char* name;
        std::string content;
        const char* target;
        // The stored bytes are the content itself, else its gzip stream.
        bool asSent;
    };
    const std::string plain(5000, 'p');
    const Case cases[] = {
        {"gzip content into a compressed target", UlmaroTest::gzipped(plain), "in/data.in.gz", true},
        {"plain content into a compressed target", plain, "in/data.in.gz", false},
        {"plain content into a plain target", plain, "in/data.in", true},
    };
    for (const Case& c : cases) {
        const std::string target = dir_.file(c.target);
        std::filesystem::remove(target);
        // The size and the first byte at once, the rest 100 ms later.
        SocketPair::writeAll(pair_.second(), scalarBytes(static_cast<uint32_t>(c.content.size())) + c.content[0]);
        peer_ = std::make_unique<PacedPeer>(pair_.second(), c.content.substr(1), c.content.size(), 100,
                                            clock_.monotonicMilliseconds() + 100);
        network_.simulateWaits(clock_, 100, [this](int64_t now) { peer_->at(now); });
        FileReceiver(protocol_).receiveAnswered(target, 1);
        const std::string stored = TempDir::read(target);
        if (c.asSent) {
            EXPECT_EQ(stored, c.content) << c.name;
        } else {
            EXPECT_TRUE(UlmaroTest::isGzip(stored)) << c.name;
            EXPECT_EQ(UlmaroTest::contentOf(target), c.content) << c.name;
        }
        EXPECT_EQ(SocketPair::readUpTo(pair_.second(), 6), UlmaroTest::stringBytes("OK")) << c.name;
    }
}

}  // namespace
