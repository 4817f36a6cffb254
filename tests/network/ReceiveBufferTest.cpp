#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "ProtocolTestSupport.h"
#include "network/FileReceiver.h"
#include "network/Protocol.h"
#include "network/ReceiveBuffer.h"
#include "network/SocketHandle.h"
#include "network/SocketOps.h"
#include "support/FakeClock.h"
#include "support/FaultyNetwork.h"
#include "support/TempDir.h"

using namespace Ulmaro;
using UlmaroTest::handleOver;
using UlmaroTest::NetworkCall;
using UlmaroTest::ProtocolSetUp;
using UlmaroTest::scalarBytes;
using UlmaroTest::SocketPair;
using UlmaroTest::stringBytes;
using UlmaroTest::TempDir;

namespace {

// A served connection's conversation (paced by an idle time-out), whose
// receives the network seam counts; the test plays the peer.
class ConnectionReadTest : public ::testing::Test {
protected:
    ConnectionReadTest()
        : pair_(SocketPair::Kind::Local),
          socket_(handleOver(pair_.releaseFirst(), "10.0.0.9", setUp_.protocolLog())),
          protocol_(socket_.get()) {
        SocketOps::setIdleTimeout(*socket_, 600);
    }

    void peerWrites(const std::string& bytes) { ASSERT_TRUE(SocketPair::writeAll(pair_.second(), bytes)); }
    int receives() const { return network_.count(NetworkCall::Receive); }

    ProtocolSetUp setUp_;
    UlmaroTest::FaultyNetwork network_;
    SocketPair pair_;
    std::unique_ptr<SocketHandle> socket_;
    Protocol protocol_;
};

TEST_F(ConnectionReadTest, MessagesThatArriveTogetherCostOneReceive) {
    peerWrites("HEL_WLD3_REQ_" + stringBytes(R"({"hostname":"pc01"})") + scalarBytes(7) + "PING_REQ_____");
    EXPECT_EQ(protocol_.receiveType(), "HEL_WLD3_REQ_");
    EXPECT_EQ(protocol_.receiveString(), R"({"hostname":"pc01"})");
    EXPECT_EQ(protocol_.receiveScalar(), 7);
    EXPECT_EQ(protocol_.receiveType(), "PING_REQ_____");
    EXPECT_EQ(receives(), 1);
}

TEST_F(ConnectionReadTest, AConnectionWaitingForItsPeerHoldsNoBuffer) {
    peerWrites("PING_REQ_____");
    EXPECT_EQ(protocol_.receiveType(), "PING_REQ_____");
    EXPECT_EQ(socket_->input().capacity(), ReceiveBuffer::kIdleBytes);
    // The peer answers only after the connection has waited a while.
    UlmaroTest::FakeClock clock;
    size_t heldWhileWaiting = SIZE_MAX;
    network_.simulateWaits(clock, 100, [&](int64_t) {
        if (heldWhileWaiting != SIZE_MAX) return;
        heldWhileWaiting = socket_->input().capacity();
        SocketPair::writeAll(pair_.second(), "FL_TR_END_REQ");
    });
    EXPECT_EQ(protocol_.receiveType(), "FL_TR_END_REQ");
    EXPECT_EQ(heldWhileWaiting, 0u);
}

// A transfer makes the buffer its receive block: a small file comes with its
// size and the message after it in one receive, a larger one in a block of
// its size; the buffer is back to its idle size afterwards, still holding
// that message.
TEST_F(ConnectionReadTest, AFileIsReceivedIntoTheConnectionsBufferGrownForItsTransfer) {
    struct Case {
        size_t size;
        int receives;
    };
    TempDir dir;
    std::filesystem::create_directories(dir.file("in"));
    int before = 0;
    for (const Case& c : {Case{4096, 1}, Case{10000, 2}}) {
        const std::string content(c.size, 'c');
        peerWrites(scalarBytes(static_cast<uint32_t>(content.size())) + content + "FL_TR_END_REQ");
        FileReceiver receiver(protocol_);
        const std::string stored = receiver.receiveVersion1(dir.file("in/data" + std::to_string(c.size) + ".in"));
        EXPECT_EQ(TempDir::read(stored), content) << c.size;
        EXPECT_EQ(receives() - before, c.receives) << c.size;
        EXPECT_LE(socket_->input().capacity(), ReceiveBuffer::kIdleBytes) << c.size;
        EXPECT_EQ(protocol_.receiveType(), "FL_TR_END_REQ") << c.size;
        EXPECT_EQ(receives() - before, c.receives) << c.size;
        before = receives();
    }
}

}  // namespace
