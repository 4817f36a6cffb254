#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "ProtocolTestSupport.h"
#include "network/FileReceiver.h"
#include "network/CheckSum.h"
#include "network/Protocol.h"
#include "network/ReceiveBuffer.h"
#include "network/SocketHandle.h"
#include "network/SocketOps.h"
#include "network/StreamCheckSum.h"
#include "store/IncomingFile.h"
#include "support/FakeClock.h"
#include "support/FaultyNetwork.h"
#include "support/Gzip.h"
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

// An upload that stalls holds its receive block and, for gzip content in
// version 2, the checksum's inflater: the block gives way to it, so that
// both together stay within what one transfer is counted for.
TEST_F(ConnectionReadTest, AGzipContentsInflaterTakesItsShareFromTheReceiveBlock) {
    TempDir dir;
    std::filesystem::create_directories(dir.file("in"));
    std::string plain(150000, '\0');
    uint32_t x = 7;
    for (char& c : plain) {
        x = x * 1664525u + 1013904223u;
        c = static_cast<char>(x >> 24);
    }
    UlmaroTest::FakeClock clock;
    for (const bool gzip : {false, true}) {
        const std::string content = gzip ? UlmaroTest::gzipped(plain) : plain;
        constexpr size_t kFirstPart = 60000;
        peerWrites(stringBytes(std::to_string(CheckSum::of(plain))) + scalarBytes(static_cast<uint32_t>(content.size())) +
                   content.substr(0, kFirstPart));
        size_t heldWhileStalled = SIZE_MAX;
        network_.simulateWaits(clock, 100, [&](int64_t) {
            if (heldWhileStalled != SIZE_MAX) return;
            heldWhileStalled = socket_->input().capacity();
            SocketPair::writeAll(pair_.second(), content.substr(kFirstPart) + "FL_TR_END_REQ");
        });
        FileReceiver receiver(protocol_);
        const std::string stored = receiver.receiveVersion2(dir.file(std::string("in/data-") + (gzip ? "a" : "b") + ".in"));
        network_.simulateWaits(clock, 100, nullptr);
        EXPECT_EQ(TempDir::read(stored), content) << gzip;
        const size_t block = gzip ? IncomingFile::kTransferBytes - StreamCheckSum::kMostInflaterBytes
                                  : IncomingFile::kTransferBytes;
        EXPECT_EQ(heldWhileStalled, block) << gzip;
        EXPECT_EQ(protocol_.receiveType(), "FL_TR_END_REQ") << gzip;
    }
}

}  // namespace
