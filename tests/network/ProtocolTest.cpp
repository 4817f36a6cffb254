/*
 * Exercises the protocol conversation over a local socket pair, with the test writing and reading
 * the peer end. It covers the exact bytes of tags, scalars and strings, how received tags are
 * checked and rendered, what a peer closing mid-message or an over-long string leads to, and who
 * closes the socket. It also covers connecting to a server, where each failure shown ends as a
 * logged warning and a false result, and the checksum of a file, where gzip content is summed by
 * what it inflates to.
 */
#include "network/Protocol.h"

#include <gtest/gtest.h>

#include <netdb.h>

#include <cerrno>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>

#include "ProtocolTestSupport.h"
#include "common/ProtocolException.h"
#include "logger/ProtocolMessages.h"
#include "network/CheckSum.h"
#include "support/FakeClock.h"
#include "support/FaultyNetwork.h"
#include "support/Gzip.h"
#include "support/Thrown.h"

using namespace Ulmaro;
using UlmaroTest::confEntry;
using UlmaroTest::handleOver;
using UlmaroTest::Peer;
using UlmaroTest::ProtocolSetUp;
using UlmaroTest::scalarBytes;
using UlmaroTest::SocketPair;
using UlmaroTest::stringBytes;
using UlmaroTest::thrownBy;

namespace {

// A conversation over one end of a pair; the test plays the peer on the other.
class ProtocolTest : public ::testing::Test {
protected:
    // Members are built in declaration order, so setUp_ and pair_ exist before socket_ takes the
    // pair's first end, and protocol_, declared last, borrows socket_ and is destroyed before it.
    explicit ProtocolTest(int32_t maxStringLength = 200000)
        : setUp_("", withMaxStringLength(maxStringLength)),
          socket_(handleOver(pair_.releaseFirst(), "10.9.8.7", setUp_.protocolLog())),
          protocol_(socket_.get()) {
        // settings() hands back the settings given to setUp_, so the conversation's limit is the
        // constructor argument: 200000 unless a subclass passes another.
        protocol_.setMaxStringLength(setUp_.settings()->maxStringLength);
    }

    static ProtocolSettings withMaxStringLength(int32_t bytes) {
        ProtocolSettings settings;
        settings.maxStringLength = bytes;
        return settings;
    }
    int peer() const { return pair_.second(); }
    std::string peerReads(size_t count) { return SocketPair::readUpTo(peer(), count); }
    void peerWrites(const std::string& bytes) { ASSERT_TRUE(SocketPair::writeAll(peer(), bytes)); }

    ProtocolSetUp setUp_;
    SocketPair pair_;
    std::unique_ptr<SocketHandle> socket_;
    Protocol protocol_;
};

struct SendCase {
    const char* name;
    std::function<void(Protocol&)> send;
    std::string bytes;
};

// Tags go out as their raw bytes, scalars as four big-endian bytes in two's complement (-1 is FF
// FF FF FF), and strings as a scalar byte count followed by the bytes unchanged, so the two-byte
// UTF-8 text counts 2.
TEST_F(ProtocolTest, BytesOnTheWire) {
    const SendCase cases[] = {
        {"tag", [](Protocol& p) { p.sendType("PING_REQ_____"); }, "PING_REQ_____"},
        {"scalar 5", [](Protocol& p) { p.sendScalar(5); }, std::string("\x00\x00\x00\x05", 4)},
        {"scalar -1", [](Protocol& p) { p.sendScalar(-1); }, "\xFF\xFF\xFF\xFF"},
        {"scalar 2^31-1", [](Protocol& p) { p.sendScalar(0x7FFFFFFF); }, "\x7F\xFF\xFF\xFF"},
        {"empty string", [](Protocol& p) { p.sendString(""); }, std::string(4, '\0')},
        {"OK", [](Protocol& p) { p.sendString("OK"); }, std::string("\x00\x00\x00\x02OK", 6)},
        {"bytes above 0x7F", [](Protocol& p) { p.sendString("\xC3\xA9"); }, std::string("\x00\x00\x00\x02\xC3\xA9", 6)},
    };
    for (const SendCase& c : cases) {
        c.send(protocol_);
        EXPECT_EQ(peerReads(c.bytes.size()), c.bytes) << c.name;
    }
}

struct ReceiveCase {
    const char* name;
    std::string bytes;
    std::string type;
};

// A well-formed tag comes back as sent; one with lower-case letters, a zero byte or a byte above
// 0x7F comes back followed by a space and a braced hex form, with the zero byte shown as '*'.
TEST_F(ProtocolTest, TagsAndWhatIsNoTag) {
    const ReceiveCase cases[] = {
        {"tag", "FL_GO_ON_____", "FL_GO_ON_____"},
        {"lower case", "FL_go_ON_____", "FL_go_ON_____ {hex:464C5F676F5F4F4E5F5F5F5F5F}"},
        {"zero byte", std::string("FL\0__________", 13), "FL*__________ {hex:464C05F5F5F5F5F5F5F5F5F5F}"},
        {"high byte", "\xFF" "AAAAAAAAAAAA", "\xFF" "AAAAAAAAAAAA {hex:FF414141414141414141414141}"},
    };
    for (const ReceiveCase& c : cases) {
        peerWrites(c.bytes);
        EXPECT_EQ(protocol_.receiveType(), c.type) << c.name;
    }
}

TEST_F(ProtocolTest, ScalarsAndStringsFromTheWire) {
    // 0xFFFFFFFE reads as -2 and 0x00000100 as 256; an empty string is a zero count with nothing
    // after it.
    peerWrites("\xFF\xFF\xFF\xFE" + std::string("\x00\x00\x01\x00", 4) + stringBytes("") + stringBytes("OK"));
    EXPECT_EQ(protocol_.receiveScalar(), -2);
    EXPECT_EQ(protocol_.receiveScalar(), 256);
    EXPECT_EQ(protocol_.receiveString(), "");
    EXPECT_EQ(protocol_.receiveString(), "OK");
}

TEST_F(ProtocolTest, ALongStringArrivesWholeAndTheNextTagStaysUnread) {
    // Every seventh byte is set from its index, so the text holds zero bytes and high bytes; a
    // Peer thread writes it so the write may block until the conversation reads, and the tag after
    // it must stay unread for expectType.
    std::string text(100000, 'x');
    for (size_t i = 0; i < text.size(); i += 7) text[i] = static_cast<char>(i);
    Peer peer([&] { SocketPair::writeAll(this->peer(), stringBytes(text) + "FL_TR_END_REQ"); });
    EXPECT_EQ(protocol_.receiveString(), text);
    EXPECT_TRUE(protocol_.expectType("FL_TR_END_REQ"));
}

TEST_F(ProtocolTest, TagChecks) {
    const char* tag = "FL_TR_BEG_REQ";
    // A 13-character tag is returned as it is; the 4-character one throws PR_TYPE_LENGTH with the
    // tag as extra text and logs a fatal TEXT message.
    EXPECT_EQ(Protocol::checkType(tag), tag);
    const ProtocolException e =
        thrownBy<ProtocolException>([this] { Protocol::checkType("PING", setUp_.protocolLog()); });
    EXPECT_EQ(e.getCode(), ProtocolException::PR_TYPE_LENGTH);
    EXPECT_EQ(e.getExtraText(), "PING");
    EXPECT_EQ(setUp_.log().parametersOf(LogCommons::FATAL, LogCommons::MODULE_PROTOCOL, ProtocolMessages::TEXT),
              std::vector<std::string>{"Invalid type length for type \"PING\""});
    // Nothing of a short tag goes out.
    EXPECT_EQ(thrownBy<ProtocolException>([this] { protocol_.sendType("PING"); }).getCode(),
              ProtocolException::PR_TYPE_LENGTH);

    peerWrites("FL_FAILED____");
    // A mismatched tag throws PR_TYPE naming both the tag that came and the one that was expected.
    const ProtocolException wrong = thrownBy<ProtocolException>([this] { protocol_.expectType("FL_TR_END_ACK"); });
    EXPECT_EQ(wrong.getCode(), ProtocolException::PR_TYPE);
    EXPECT_EQ(wrong.getExtraText(), "Received protocol type \"FL_FAILED____\", expected \"FL_TR_END_ACK\".");
}

TEST_F(ProtocolTest, APeerThatClosesMidMessage) {
    struct Case {
        const char* name;
        std::string bytes;
        std::function<void(Protocol&)> receive;
        int32_t code;
    };
    // A peer that closes before the first byte gives PR_SOCKET_CLOSED; one that closes partway, as
    // with the string promising 10 bytes and sending 3, gives PR_RECEIVE.
    const Case cases[] = {
        {"before a tag", "", [](Protocol& p) { p.receiveType(); }, ProtocolException::PR_SOCKET_CLOSED},
        {"inside a tag", "FL_GO", [](Protocol& p) { p.receiveType(); }, ProtocolException::PR_RECEIVE},
        {"inside a scalar", "\x00\x00", [](Protocol& p) { p.receiveScalar(); }, ProtocolException::PR_RECEIVE},
        {"inside a string", scalarBytes(10) + "abc", [](Protocol& p) { p.receiveString(); },
         ProtocolException::PR_RECEIVE},
    };
    UlmaroTest::FakeClock clock;
    for (const Case& c : cases) {
        SocketPair pair;
        std::unique_ptr<SocketHandle> socket(handleOver(pair.releaseFirst()));
        Protocol protocol(socket.get());
        SocketPair::writeAll(pair.second(), c.bytes);
        pair.closeSecond();
        try {
            c.receive(protocol);
            ADD_FAILURE() << c.name << ": no exception";
        } catch (const ProtocolException& e) {
            EXPECT_EQ(e.getCode(), c.code) << c.name;
        }
    }
}

TEST_F(ProtocolTest, AStringLongerThanTheLimitIsRefusedUnread) {
    // The count is one above the 200000 limit, so the string is refused before its bytes are read:
    // the extra text carries the count, the socket is closed, and the peer reads end of stream
    // with nothing written back.
    peerWrites(scalarBytes(200001) + "abc");
    const ProtocolException e = thrownBy<ProtocolException>([this] { protocol_.receiveString(); });
    EXPECT_EQ(e.getCode(), ProtocolException::PR_RECEIVE);
    EXPECT_NE(e.getExtraText().find("200001"), std::string::npos);
    EXPECT_FALSE(socket_->isOpen());
    EXPECT_EQ(SocketPair::readToEnd(peer()), "");
}

class DefaultLimitTest : public ProtocolTest {
protected:
    DefaultLimitTest() : ProtocolTest(ProtocolSettings::kDefaultMaxStringLength) {}
};

TEST_F(DefaultLimitTest, WithoutTheKeyTheLimitIsOneMebibyte) {
    // With the limit at kDefaultMaxStringLength, a count of all one bits is refused, and the
    // conversation's own default is checked to be 1048576 bytes.
    peerWrites(scalarBytes(0xFFFFFFFF));
    EXPECT_EQ(thrownBy<ProtocolException>([this] { protocol_.receiveString(); }).getCode(),
              ProtocolException::PR_RECEIVE);
    EXPECT_EQ(Protocol::kDefaultMaxStringLength, 1048576);
}

TEST_F(ProtocolTest, ADestroyedConversationClosesABorrowedSocketButLeavesTheHandle) {
    SocketPair pair;
    SocketHandle handle;
    handle.setSocket(pair.releaseFirst());
    { Protocol protocol(&handle); }
    EXPECT_FALSE(handle.isOpen());
    EXPECT_EQ(SocketPair::readToEnd(pair.second()), "");
}

TEST_F(ProtocolTest, AnOwnSocketIsNamedAuto) {
    // A conversation made without a handle owns one, named with the prefix Auto and at least 8
    // characters long.
    Protocol own;
    const std::string name = own.getSocket()->getName();
    EXPECT_EQ(name.substr(0, 4), "Auto");
    EXPECT_GE(name.size(), 8u);
}

class ConnectTest : public ::testing::Test {
protected:
    UlmaroTest::LoopbackListener listener_;
};

TEST_F(ConnectTest, ConnectsToTheServerGiven) {
    ProtocolSetUp setUp;
    Protocol protocol(setUp.protocolLog());
    // connect records the host and port on its socket, and what is sent afterwards arrives on the
    // connection the listener accepted.
    ASSERT_TRUE(protocol.connect("127.0.0.1", listener_.port()));
    EXPECT_EQ(protocol.getSocket()->getHost(), "127.0.0.1");
    EXPECT_EQ(protocol.getSocket()->getPort(), listener_.port());
    const int accepted = listener_.accept();
    protocol.sendType("PING_REQ_____");
    EXPECT_EQ(SocketPair::readUpTo(accepted, 13), "PING_REQ_____");
    ::close(accepted);
}

TEST_F(ConnectTest, RefusesWithoutServerOrPort) {
    struct Case {
        const char* name;
        std::string host;
        uint16_t port;
    };
    // An empty host or a zero port is refused with a CANNOT_CONNECT warning before any connect
    // call reaches the network, as the counter of Connect calls shows.
    const Case cases[] = {
        {"nothing", "", 0},
        {"no port", "127.0.0.1", 0},
        {"no name", "", listener_.port()},
    };
    for (const Case& c : cases) {
        ProtocolSetUp setUp;
        UlmaroTest::FaultyNetwork network;
        Protocol protocol(setUp.protocolLog());
        EXPECT_FALSE(protocol.connect(c.host, c.port)) << c.name;
        EXPECT_TRUE(
            setUp.log().hasCoded(LogCommons::WARNING, LogCommons::MODULE_PROTOCOL, ProtocolMessages::CANNOT_CONNECT))
            << c.name;
        EXPECT_EQ(network.count(UlmaroTest::NetworkCall::Connect), 0) << c.name;
    }
}

TEST_F(ConnectTest, FailuresBecomeWarnings) {
    UlmaroTest::FaultyNetwork network;
    // Resolution fails with EAI_NONAME, so connect returns false and logs HOST_NOT_RESOLVED with
    // the host and the port as text.
    network.fail(UlmaroTest::NetworkCall::ResolveHost, EAI_NONAME, 1);
    ProtocolSetUp setUp;
    Protocol unresolved(setUp.protocolLog());
    EXPECT_FALSE(unresolved.connect("upstream.example", 4711));
    EXPECT_EQ(
        setUp.log().parametersOf(LogCommons::WARNING, LogCommons::MODULE_PROTOCOL, ProtocolMessages::HOST_NOT_RESOLVED),
        (std::vector<std::string>{"upstream.example", "4711"}));

    // Now the name resolves but the connect call is refused, which logs CANNOT_CONNECT instead.
    network.addHost("upstream.example", 0x7F000001);
    network.fail(UlmaroTest::NetworkCall::Connect, ECONNREFUSED, 1);
    Protocol refused(setUp.protocolLog());
    EXPECT_FALSE(refused.connect("upstream.example", 4711));
    EXPECT_TRUE(
        setUp.log().hasCoded(LogCommons::WARNING, LogCommons::MODULE_PROTOCOL, ProtocolMessages::CANNOT_CONNECT));
}

class CheckSumFileTest : public ::testing::Test {
protected:
    ProtocolSetUp setUp_;
    UlmaroTest::TempDir dir_;
};

TEST_F(CheckSumFileTest, OfFiles) {
    uint64_t sum = 0;
    // The expected sums are fixed values for these contents; the all-ones sum of a single 0xFF
    // byte is logged in decimal as 18446744073709551615.
    ASSERT_TRUE(Protocol::getCheckSum(dir_.write("abc", "abc"), sum, setUp_.protocolLog()));
    EXPECT_EQ(sum, 136518u);
    ASSERT_TRUE(Protocol::getCheckSum(dir_.write("empty", ""), sum, setUp_.protocolLog()));
    EXPECT_EQ(sum, 0u);
    ASSERT_TRUE(Protocol::getCheckSum(dir_.write("ff", "\xFF"), sum, setUp_.protocolLog()));
    EXPECT_EQ(sum, UINT64_MAX);
    EXPECT_TRUE(setUp_.log().hasDebug("Protocol::getCheckSum:    Got checksum (18446744073709551615) from file"));

    EXPECT_FALSE(Protocol::getCheckSum(dir_.file("missing"), sum, setUp_.protocolLog()));
    EXPECT_TRUE(setUp_.log().hasDebug("Protocol::getCheckSum:    Failed to open the file - failed to get checksum"));
}

TEST_F(CheckSumFileTest, AGzipFileCountsByItsContent) {
    std::string content(70000, 'q');
    // Every third byte varies with its index, so the content is not one repeated byte; the sum of
    // the gzip file must equal CheckSum::of the uncompressed content.
    for (size_t i = 0; i < content.size(); i += 3) content[i] = static_cast<char>(i * 7);
    const std::string path = dir_.write("data.gz", UlmaroTest::gzipped(content));
    uint64_t sum = 0;
    ASSERT_TRUE(Protocol::getCheckSum(path, sum));
    EXPECT_EQ(sum, CheckSum::of(content));
}

}  // namespace
