/*
 * Exercises the socket layer over a connected local socket pair, with a FaultyNetwork that can
 * make a named network call fail with a chosen error code, and a ProtocolSetUp whose recorded log
 * is what most expectations check. SocketHandle is covered for its default names, closing,
 * destruction and the peer name it adds to its host. SocketOps is covered for integer framing over
 * partial and ended streams, receive errors, error texts, the four connect outcomes and socket
 * options. The last test checks that a forced thread stop wakes a receive that would otherwise
 * block forever.
 */
#include <gtest/gtest.h>

#include <netdb.h>

#include <cerrno>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "ProtocolTestSupport.h"
#include "common/JobInstance.h"
#include "common/ProtocolException.h"
#include "common/ThreadInstance.h"
#include "logger/ProtocolMessages.h"
#include "network/SocketHandle.h"
#include "network/SocketOps.h"
#include "support/FakeClock.h"
#include "support/FaultyNetwork.h"
#include "support/ProcessProbe.h"

using namespace Ulmaro;
using UlmaroTest::FaultyNetwork;
using UlmaroTest::handleOver;
using UlmaroTest::LoopbackListener;
using UlmaroTest::NetworkCall;
using UlmaroTest::Peer;
using UlmaroTest::ProtocolSetUp;
using UlmaroTest::SocketPair;

namespace {


constexpr uint32_t kLoopback = 0x7F000001;

// Parses what follows the first seven characters, the length of "unknown", so a default name of
// "unknown0042" gives 42; std::stoul throws if no digits follow there.
uint32_t serialOf(const SocketHandle& handle) { return static_cast<uint32_t>(std::stoul(handle.getName().substr(7))); }

// Two handles built one after the other must get consecutive serials, and the log must record the
// creation and the rename.
TEST(SocketHandleTest, DefaultNamesCountUpWithFourDigitsAtLeast) {
    ProtocolSetUp setUp;
    SocketHandle first(setUp.protocolLog());
    SocketHandle second(setUp.protocolLog());
    // rfind with position 0 can only match at the start, so this is a starts-with test.
    ASSERT_EQ(first.getName().rfind("unknown", 0), 0u);
    EXPECT_EQ(serialOf(second), serialOf(first) + 1);
    // Serials are padded to at least four digits, giving 7 + 4 = 11 characters, but a larger
    // serial makes the name longer, so the length is checked only below 10000.
    if (serialOf(first) < 10000) {
        EXPECT_EQ(first.getName().size(), 11u);
    }
    EXPECT_TRUE(setUp.log().hasDebug("SocketHandle: Created " + first.getName()));
    first.setName("Listener");
    EXPECT_EQ(first.getName(), "Listener");
    // The rename is logged with the old default name; both handles share its "unknown" prefix, so
    // the second's first seven characters stand for it.
    EXPECT_TRUE(setUp.log().hasDebug("SocketHandle: Changed name from " + second.getName().substr(0, 7)));
}

TEST(SocketHandleTest, ClosingTwiceReportsTheSecondAsAlreadyClosed) {
    ProtocolSetUp setUp;
    SocketPair pair;
    SocketHandle handle(setUp.protocolLog());
    handle.setSocket(pair.releaseFirst());
    handle.setHost("client.example");
    handle.setPort(4711);
    handle.setName("Client0001");
    EXPECT_TRUE(handle.close());
    EXPECT_FALSE(handle.isOpen());
    EXPECT_TRUE(setUp.log().hasDebug(
        "SocketHandle: Close Client0001, host \"client.example\", port number 4711 - SUCCEEDED."));
    // The second close still returns true; only the log tells it from the first, which is why both
    // log lines are checked.
    EXPECT_TRUE(handle.close());
    EXPECT_TRUE(setUp.log().hasDebug(
        "SocketHandle: Close Client0001, host \"client.example\", port number 4711 - FAILED because connection was "
        "already closed."));
    // The peer sees the end of the stream.
    EXPECT_EQ(SocketPair::readToEnd(pair.second()), "");
}

TEST(SocketHandleTest, DestroyingAHandleClosesItsSocket) {
    ProtocolSetUp setUp;
    SocketPair pair;
    {
        SocketHandle handle(setUp.protocolLog());
        handle.setSocket(pair.releaseFirst());
    }
    // An empty read to the end shows the peer saw the stream end, so the handle's destructor
    // closed the descriptor it was given.
    EXPECT_EQ(SocketPair::readToEnd(pair.second()), "");
    EXPECT_TRUE(setUp.log().hasDebug("SocketHandle: Destroyed "));
}

// A reverse name is appended as " (name)" only if its forward look-up leads back to the peer's own
// address and it contains no characters such as spaces or parentheses; otherwise, as with an empty
// name, the host stays the bare address.
TEST(SocketHandleTest, APeerNameIsAddedOnlyWhenItIsPlainAndLeadsBack) {
    ProtocolSetUp setUp;
    FaultyNetwork network;
    const uint32_t peer = 0x0A000005;
    struct Case {
        const char* reverse;
        uint32_t forward;
        const char* host;
    };
    const Case cases[] = {
        {"client-7.example.org", peer, "10.0.0.5 (client-7.example.org)"},
        // A name the peer chose to pass for another host.
        {"victim.example.org", 0x0A000009, "10.0.0.5"},
        {"x) (victim", peer, "10.0.0.5"},
        {"", peer, "10.0.0.5"},
    };
    for (const Case& c : cases) {
        // The same peer address gets a new reverse and forward entry for each case, and a fresh
        // handle resolves it, so no result carries over between cases.
        network.addReverseName(peer, c.reverse);
        network.addHost(c.reverse, c.forward);
        SocketHandle handle(setUp.protocolLog());
        handle.setAddress(Platform::Ipv4Address{peer, 1234});
        handle.setHost("10.0.0.5");
        handle.resolvePeerName();
        EXPECT_EQ(handle.getHost(), c.host) << c.reverse;
    }
}

// Two failures are queued for the resolver, so the first resolvePeerName call meets EAI_NONAME and
// the second EAI_AGAIN; in both the host set before stays as it was.
TEST(SocketHandleTest, AFailedReverseLookUpKeepsTheHost) {
    ProtocolSetUp setUp;
    FaultyNetwork network;
    network.fail(NetworkCall::ResolveAddress, EAI_NONAME, 1);
    network.fail(NetworkCall::ResolveAddress, EAI_AGAIN, 1);
    SocketHandle handle(setUp.protocolLog());
    handle.setHost("10.0.0.5");
    handle.resolvePeerName();
    EXPECT_EQ(handle.getHost(), "10.0.0.5");
    handle.resolvePeerName();
    // "No name" is common and stays at level 4; other failures are level 2.
    bool seenNoNameAtFour = false;
    bool seenTryAgainAtTwo = false;
    for (const LogRecord& record : setUp.log().records()) {
        if (record.text == "SocketHandle: No name for 0.0.0.0: Name or service not known (EAI_NONAME)") {
            seenNoNameAtFour = record.debugLevel == 4;
        }
        if (record.text == "SocketHandle: No name for 0.0.0.0: Temporary failure in name resolution (EAI_AGAIN)") {
            seenTryAgainAtTwo = record.debugLevel == 2;
        }
    }
    EXPECT_TRUE(seenNoNameAtFour);
    EXPECT_TRUE(seenTryAgainAtTwo);
}

TEST(SocketOpsTest, IntegersGoMostSignificantByteFirst) {
    ProtocolSetUp setUp;
    SocketPair pair;
    std::unique_ptr<SocketHandle> handle(handleOver(pair.releaseFirst(), "peer", setUp.protocolLog()));
    // Each integer goes out as four bytes, most significant first: -1 as four 0xFF bytes, 5 as
    // three zero bytes and then 0x05.
    ASSERT_TRUE(SocketOps::sendInteger(*handle, -1));
    ASSERT_TRUE(SocketOps::sendInteger(*handle, 5));
    EXPECT_EQ(SocketPair::readUpTo(pair.second(), 8), std::string("\xFF\xFF\xFF\xFF\x00\x00\x00\x05", 8));
}

TEST(SocketOpsTest, AnIntegerInTwoPiecesIsPutTogether) {
    ProtocolSetUp setUp;
    SocketPair pair;
    std::unique_ptr<SocketHandle> handle(handleOver(pair.releaseFirst(), "peer", setUp.protocolLog()));
    // The peer thread writes two bytes, waits 20 ms and writes two more, so receiveInteger must
    // keep receiving until it has all four; 00 00 01 00 reads as 256.
    Peer peer([&] {
        SocketPair::writeAll(pair.second(), std::string("\x00\x00", 2));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        SocketPair::writeAll(pair.second(), std::string("\x01\x00", 2));
    });
    int32_t value = 0;
    ASSERT_TRUE(SocketOps::receiveInteger(*handle, value));
    EXPECT_EQ(value, 256);
}

// Only one of four bytes arrives before the peer closes; receiveInteger retries an empty receive,
// sleeping on the fake clock between tries, so five empty receives take four sleeps of 50 ms, 200
// ms in all, before it returns false.
TEST(SocketOpsTest, AClosedPeerEndsAnIntegerAfterFiveEmptyReceives) {
    ProtocolSetUp setUp;
    UlmaroTest::FakeClock clock;
    SocketPair pair;
    std::unique_ptr<SocketHandle> handle(handleOver(pair.releaseFirst(), "peer", setUp.protocolLog()));
    SocketPair::writeAll(pair.second(), "\x01");
    pair.closeSecond();
    // Starting at -1 shows that receiveBuffer itself set the count to 0.
    int32_t got = -1;
    char buffer[4];
    int32_t value = 0;
    EXPECT_FALSE(SocketOps::receiveInteger(*handle, value));
    EXPECT_EQ(clock.sleepCount(), 4);
    EXPECT_EQ(clock.sleptMilliseconds(), 200);
    // A plain receive reports the end as 0 bytes, not as an error.
    SocketOps::receiveBuffer(*handle, buffer, sizeof buffer, got);
    EXPECT_EQ(got, 0);
}

TEST(SocketOpsTest, AReceiveErrorClosesTheSocketAndThrows) {
    ProtocolSetUp setUp;
    FaultyNetwork network;
    // One receive fails with ECONNRESET; receiveBuffer then closes the handle, keeps the errno as
    // lastError and throws PR_RECEIVE with the system text in its extra text, but logs no level-2
    // error.
    network.fail(NetworkCall::Receive, ECONNRESET, 1);
    SocketPair pair;
    std::unique_ptr<SocketHandle> handle(handleOver(pair.releaseFirst(), "10.1.2.3", setUp.protocolLog()));
    char buffer[4];
    int32_t got = 0;
    try {
        SocketOps::receiveBuffer(*handle, buffer, sizeof buffer, got);
        FAIL() << "no exception";
    } catch (const ProtocolException& e) {
        EXPECT_EQ(e.getCode(), ProtocolException::PR_RECEIVE);
        EXPECT_EQ(e.getExtraText(), "SocketOps::receiveBuffer: Failed to receive: Connection reset by peer (ECONNRESET)");
    }
    EXPECT_FALSE(handle->isOpen());
    // Reported once, by whoever ends the conversation: not here.
    EXPECT_FALSE(setUp.hasError(2));
    EXPECT_EQ(handle->lastError(), ECONNRESET);
    // Every later call on the handle fails as well.
    int32_t out = 0;
    // Sending on the closed handle fails too and reports EBADF through the out parameter.
    EXPECT_FALSE(SocketOps::sendBuffer(*handle, "x", 1, out));
    EXPECT_EQ(out, EBADF);
}

TEST(SocketOpsTest, ErrorTexts) {
    // errno values and resolver results alike: the system's text and the name.
    EXPECT_EQ(SocketOps::getErrorText(ECONNREFUSED), "Connection refused (ECONNREFUSED)");
    EXPECT_EQ(SocketOps::getErrorText(EMFILE), "Too many open files (EMFILE)");
    EXPECT_EQ(SocketOps::getErrorText(EAI_NONAME), "Name or service not known (EAI_NONAME)");
    EXPECT_EQ(SocketOps::getErrorText(-1000), "unknown resolver error (-1000)");
    EXPECT_EQ(SocketOps::getErrorText(100000), "unknown error (errno 100000)");
}

// The four outcomes of connect in turn: a name that resolves to a listening port, a name the
// resolver fails on, a port nobody listens on, and a socket that cannot be opened.
TEST(SocketOpsTest, ConnectResults) {
    ProtocolSetUp setUp;
    FaultyNetwork network;
    LoopbackListener listener;
    network.addHost("upstream.example", kLoopback);

    SocketHandle connected(setUp.protocolLog());
    connected.setHost("upstream.example");
    connected.setPort(listener.port());
    EXPECT_EQ(SocketOps::connect(connected), SocketOps::CONNECTED);
    EXPECT_TRUE(connected.isOpen());
    EXPECT_TRUE(setUp.log().hasDebug("   Connected to upstream.example through port " +
                                     std::to_string(listener.port())));

    network.fail(NetworkCall::ResolveHost, EAI_NONAME, 1);
    SocketHandle unresolved(setUp.protocolLog());
    unresolved.setHost("nowhere.invalid");
    unresolved.setPort(1);
    // Counting Open calls before and after shows that a host that cannot be resolved never gets a
    // socket opened for it.
    const int opened = network.count(NetworkCall::Open);
    EXPECT_EQ(SocketOps::connect(unresolved), SocketOps::HOST_NOT_RESOLVED);
    EXPECT_EQ(network.count(NetworkCall::Open), opened);
    EXPECT_EQ(setUp.errorParameters(ProtocolMessages::CANNOT_RESOLVE),
              (std::vector<std::string>{"nowhere.invalid", "Name or service not known (EAI_NONAME)"}));

    SocketHandle refused(setUp.protocolLog());
    refused.setHost("127.0.0.1");
    refused.setPort(UlmaroTest::unusedLoopbackPort());
    EXPECT_EQ(SocketOps::connect(refused), SocketOps::CONNECTION_FAILED);
    EXPECT_FALSE(refused.isOpen());
    EXPECT_TRUE(setUp.log().hasDebug(
        "SocketOps: Socket error: Connection refused (ECONNREFUSED)"));

    network.fail(NetworkCall::Open, EMFILE, 1);
    SocketHandle noSocket(setUp.protocolLog());
    noSocket.setHost("127.0.0.1");
    noSocket.setPort(listener.port());
    EXPECT_EQ(SocketOps::connect(noSocket), SocketOps::NO_SOCKET);
}

TEST(SocketOpsTest, ListenerOptions) {
    ProtocolSetUp setUp;
    SocketPair tcp;
    std::unique_ptr<SocketHandle> handle(handleOver(tcp.releaseFirst(), "peer", setUp.protocolLog()));
    // Both setters return 0 on success; with a SetOption failure injected, setListenerOptions
    // returns that errno, here EINVAL, rather than throwing.
    EXPECT_EQ(SocketOps::setListenerOptions(*handle), 0);
    EXPECT_EQ(SocketOps::setIdleTimeout(*handle, 600), 0);
    FaultyNetwork network;
    network.fail(NetworkCall::SetOption, EINVAL, 1);
    EXPECT_EQ(SocketOps::setListenerOptions(*handle), EINVAL);
}

TEST(SocketOpsTest, AForcedEndWakesABlockedReceive) {
    ProtocolSetUp setUp;
    SocketPair pair;
    std::unique_ptr<SocketHandle> handle(handleOver(pair.releaseFirst(), "peer", setUp.protocolLog()));
    // entered is set just before the blocking call and received starts at -1, so a value of 0 or
    // more means receiveBuffer has returned.
    std::atomic<bool> entered{false};
    std::atomic<int32_t> received{-1};
    ThreadInstance worker([&]() -> int32_t {
        char buffer[4];
        int32_t got = 0;
        entered = true;
        // The peer never sends: only the wake-up can end this.
        SocketOps::receiveBuffer(*handle, buffer, sizeof buffer, got);
        received = got;
        return 0;
    });
    worker.execute();
    while (!entered) std::this_thread::yield();
    // entered turns true before receiveBuffer is entered, so the short sleep gives the worker time
    // to actually block before the stop.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    worker.stop(true, 9, 10);
    // The peer never writes or closes, so receiveBuffer can only return through the stop, and it
    // then reports 0 bytes.
    ASSERT_TRUE(UlmaroTest::eventually([&] { return received.load() >= 0; }));
    EXPECT_EQ(received.load(), 0);
}

}  // namespace
