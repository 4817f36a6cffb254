#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ProtocolTestSupport.h"
#include "common/ProtocolException.h"
#include "common/ServerMetrics.h"
#include "common/ThreadInstance.h"
#include "logger/ProtocolMessages.h"
#include "network/ConnectionActivity.h"
#include "network/ConnectionRegistry.h"
#include "network/FileReceiver.h"
#include "network/Listener.h"
#include "network/Protocol.h"
#include "network/ReceivePace.h"
#include "network/StatusCheckPasses.h"
#include "network/Session.h"
#include "network/StormWatch.h"
#include "platform/Clock.h"
#include "platform/Network.h"
#include "platform/TlsConnection.h"
#include "platform/TlsContext.h"
#include "support/FakeClock.h"
#include "support/FaultyNetwork.h"
#include "support/InstantClock.h"
#include "support/ProcessProbe.h"
#include "support/TestCertificates.h"
#include "support/Thrown.h"
#include "support/UploadClient.h"

using namespace Ulmaro;
using UlmaroTest::confEntry;
using UlmaroTest::eventually;
using UlmaroTest::FaultyNetwork;
using UlmaroTest::LoopbackClient;
using UlmaroTest::NetworkCall;
using UlmaroTest::ProtocolSetUp;
using UlmaroTest::TestHandlers;
using UlmaroTest::TempDir;
using UlmaroTest::thrownCode;

namespace {

constexpr char kKeepGoing[] = "KEEP_GOING___";
constexpr char kKept[] = "KEPT_________";
constexpr char kOpener[] = "FL_TR_BEG_REQ";

constexpr uint32_t kLoopback1 = 0x7F000001u;

// Settings that serve at most max connections, and perAddress from one address (0: no share).
ProtocolSettings limited(int32_t max, int32_t perAddress) {
    ProtocolSettings settings;
    settings.maxConnections = max;
    settings.maxConnectionsPerAddress = perAddress;
    return settings;
}
constexpr uint32_t kLoopback2 = 0x7F000002u;
constexpr uint32_t kLoopback3 = 0x7F000003u;

bool hasLoopbackAliases() {
    return UlmaroTest::hasLoopbackAddress(kLoopback2) && UlmaroTest::hasLoopbackAddress(kLoopback3);
}

std::atomic<int> statusChecks{0};

// The test's session: the requests every server answers, and these.
std::shared_ptr<UlmaroTest::TestSession::Server> testServer() {
    auto server = std::make_shared<UlmaroTest::TestSession::Server>();
    server->handlers[kKeepGoing] = [](Session& session, const char*) {
        session.protocol().sendType(kKept);
        return true;
    };
    server->handlers[kOpener] = [](Session& session, const char*) {
        session.handleMessages();
        return false;
    };
    server->handlers["STATUS_CHECK_"] = [](Session&, const char*) {
        ++statusChecks;
        return false;
    };
    return server;
}

class ListenerTest : public ::testing::Test {
protected:
    explicit ListenerTest(const ProtocolSettings& settings = ProtocolSettings())
        : setUp_("", settings), server_(testServer()) {
        // At the tests' debug level every connection asks the resolver for
        // its peer's name: a real look-up waits for the host's name server,
        // for as long as it likes, and a thread of it can outlast the test.
        faultyNetwork().fail(NetworkCall::ResolveAddress, EAI_NONAME);
        makeListener();
    }
    ~ListenerTest() override { endAll(); }

    // A listener of the test's sessions, not started, over the settings the test gives.
    void makeListener() {
        listener_ = UlmaroTest::makeTestListener(setUp_, server_, [this] { return currentSettings(); });
    }
    // The set-up's settings, with the allow lists of the test when it gave some.
    std::shared_ptr<const ProtocolSettings> currentSettings() const {
        std::lock_guard<std::mutex> hold(listsMutex_);
        if (!lists_) return setUp_.settings();
        ProtocolSettings settings = *setUp_.settings();
        settings.access = lists_->access;
        return std::make_shared<const ProtocolSettings>(settings);
    }
    // Puts the allow lists in force ("" is everyone); false when one does not parse.
    bool useLists(const std::string& allow, const std::string& controlAllow) {
        bool parsed = false;
        std::shared_ptr<const ProtocolSettings> lists = UlmaroTest::settingsWithLists(allow, controlAllow, &parsed);
        std::lock_guard<std::mutex> hold(listsMutex_);
        lists_ = std::move(lists);
        return parsed;
    }
    // "protocol.network.server-port" as written now; 0 without one.
    uint16_t configuredPort() const {
        uint16_t port = 0;
        setUp_.reader()->getNetworkPort("protocol.network.server-port", port);
        return port;
    }

    // Stops the listener and ends the connections, waiting for their threads.
    void endAll() {
        if (instantClock_) instantClock_->setInstant(false);
        stopListening();
        listener_->stopConnections(2000);
        // Every connection thread is done with the network before its double goes.
        eventually([this] {
            listener_->connections().collectEnded();
            return listener_->connections().threadCount() == 0;
        });
    }

    // A network double that outlives the listener and its connections.
    FaultyNetwork& faultyNetwork() {
        if (!network_) network_ = std::make_unique<FaultyNetwork>();
        return *network_;
    }

    // Starts the listener (on every address, or the one given); true once it listens.
    bool startListening(uint32_t address = 0) {
        thread_ = listener_->start(Platform::Ipv4Address{address, 0});
        if (!eventually([this] { return listener_->port() != 0 || !isRunning(); })) return false;
        port_ = listener_->port();
        return port_ != 0;
    }
    bool isRunning() const { return !thread_.isNull() && thread_->getStatus() == JobInstance::STATUS_RUNNING; }
    // Asks the listener to stop and lets go of its socket; the thread's status.
    int32_t stopListening() {
        int32_t status = JobInstance::STATUS_NOT_STARTED;
        if (!thread_.isNull()) {
            thread_->stop(false, -1, 2000);
            status = thread_->getStatus();
            thread_.release();
        }
        listener_->close();
        return status;
    }
    // A connection that says the keep-going tag and has its answer: it is served.
    bool isServed() const {
        LoopbackClient client(port_);
        return client.send(kKeepGoing) && client.read(13) == kKept;
    }
    int32_t codedCount(int32_t severity, int32_t number) const {
        return setUp_.log().countCoded(severity, LogCommons::MODULE_PROTOCOL, number);
    }
    // Whether a peer from one address that connects to another is served;
    // one closed at accept reads the end at once.
    bool isServed(uint32_t from, uint32_t to) const {
        LoopbackClient client(port_, to, from);
        client.send(kKeepGoing);
        return client.read(13) == kKept;
    }

    // Doubles that outlive the listener and its connections.
    std::unique_ptr<UlmaroTest::InstantClock> instantClock_;
    std::unique_ptr<UlmaroTest::FakeClock> fakeClock_;
    std::unique_ptr<FaultyNetwork> network_;
    ProtocolSetUp setUp_;
    const std::shared_ptr<UlmaroTest::TestSession::Server> server_;
    mutable std::mutex listsMutex_;  // guards lists_
    std::shared_ptr<const ProtocolSettings> lists_;
    std::shared_ptr<Listener> listener_;
    SmartPointer<ThreadInstance> thread_;
    uint16_t port_ = 0;
};

TEST_F(ListenerTest, APingIsAnsweredAndTheConnectionCloses) {
    // Below level 4 the host text is the bare address.
    const UlmaroTest::ScopedLogSettings level(3, 0);
    ASSERT_TRUE(startListening());
    LoopbackClient client(port_);
    ASSERT_TRUE(client.send("PING_REQ_____"));
    EXPECT_EQ(client.readToEnd(), "PING_ACK_____");
    EXPECT_TRUE(eventually([this] { return setUp_.log().hasDebug("Was pinged by host \"127.0.0.1\""); }));
}

TEST_F(ListenerTest, ConnectionsOneAfterAnotherShareAThreadThatEndsWhenKeptTooLong) {
    ASSERT_TRUE(startListening());
    fakeClock_ = std::make_unique<UlmaroTest::FakeClock>();
    for (size_t n = 0; n < 3; ++n) {
        ASSERT_TRUE(isServed()) << n;
        ASSERT_TRUE(eventually([this] { return listener_->threads().idleCount() == 1; })) << n;
        EXPECT_EQ(listener_->threads().threadCount(), 1u) << n;
    }
    // The listener's tidy-up ends it once it waited the keep time.
    EXPECT_TRUE(eventually([this] {
        fakeClock_->advance(1000);
        return listener_->threads().threadCount() == 0;
    }));
    EXPECT_TRUE(isServed());
}

TEST_F(ListenerTest, APeerClosingBetweenMessagesEndsQuietly) {
    // Below level 4 the host text is the bare address.
    const UlmaroTest::ScopedLogSettings level(3, 0);
    ASSERT_TRUE(startListening());
    {
        LoopbackClient client(port_);
        ASSERT_TRUE(client.send(kKeepGoing));
        ASSERT_EQ(client.read(13), kKept);
    }
    ASSERT_TRUE(eventually([this] { return setUp_.log().hasDebug("closed the connection."); }));
    EXPECT_TRUE(setUp_.log().hasDebug("Host \"127.0.0.1\" closed the connection."));
    EXPECT_TRUE(setUp_.log().coded().empty());
}

TEST_F(ListenerTest, BadInputEndsOnlyItsOwnConnection) {
    // Below level 4 the host text is the bare address.
    const UlmaroTest::ScopedLogSettings level(3, 0);
    ASSERT_TRUE(startListening());
    struct Case {
        const char* name;
        std::string bytes;
        int32_t severity;
        int32_t number;
        std::vector<std::string> parameters;
    };
    std::string openers;
    for (int i = 0; i < 100000; ++i) openers += kOpener;
    const std::vector<Case> cases = {
        {"an unknown tag",
         "NOT_A_HANDLER",
         LogCommons::WARNING,
         ProtocolMessages::UNEXPECTED_TAG,
         {"NOT_A_HANDLER", "127.0.0.1"}},
        {"100,000 openers",
         openers,
         LogCommons::WARNING,
         ProtocolMessages::UNEXPECTED_TAG,
         {std::string(kOpener) + " (message loops nested more than 64 deep)", "127.0.0.1"}},
        {"a peer closing inside a message",
         "PING_R",
         LogCommons::ERROR,
         ProtocolMessages::CONNECTION_ERROR,
         {"127.0.0.1"}},
    };
    LoopbackClient bystander(port_);
    for (const Case& c : cases) {
        setUp_.log().clear();
        {
            LoopbackClient client(port_);
            UlmaroTest::Peer writer([&] {
                client.send(c.bytes);
                ::shutdown(client.fd(), SHUT_WR);
            });
            // The server closes the connection after one report.
            client.readToEnd();
        }
        EXPECT_TRUE(eventually([&] { return codedCount(c.severity, c.number) > 0; })) << c.name;
        EXPECT_EQ(codedCount(c.severity, c.number), 1) << c.name;
        EXPECT_EQ(setUp_.log().parametersOf(c.severity, LogCommons::MODULE_PROTOCOL, c.number), c.parameters) << c.name;
        EXPECT_TRUE(bystander.send(kKeepGoing)) << c.name;
        EXPECT_EQ(bystander.read(13), kKept) << c.name;
        EXPECT_TRUE(isServed()) << c.name;
    }
}

TEST_F(ListenerTest, TheAllowListLetsInOnlyItsPeers) {
    if (!hasLoopbackAliases()) GTEST_SKIP() << "127.0.0.2 and 127.0.0.3 cannot be bound here";
    ASSERT_TRUE(startListening());
    struct Case {
        const char* allow;
        bool fromFirst;
        bool fromSecond;
    };
    const std::vector<Case> cases = {
        {"", true, true},
        {"127.0.0.1", true, false},
        {"127.0.0.2/32, 10.0.0.0/8", false, true},
        {"127.0.0.0/8", true, true},
        {"192.0.2.0/24", false, false},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(useLists(c.allow, "")) << c.allow;
        // Both reach the third address, which neither of them is.
        EXPECT_EQ(isServed(kLoopback1, kLoopback3), c.fromFirst) << c.allow;
        EXPECT_EQ(isServed(kLoopback2, kLoopback3), c.fromSecond) << c.allow;
    }
}

TEST_F(ListenerTest, ARefusedPeerGetsNoThreadIsCountedAndReportedOncePerMinute) {
    if (!hasLoopbackAliases()) GTEST_SKIP() << "127.0.0.2 and 127.0.0.3 cannot be bound here";
    ASSERT_TRUE(useLists("127.0.0.2", ""));
    ASSERT_TRUE(startListening());
    // Later than any report an earlier run of this test in the process made.
    static int64_t hoursOn = 0;
    hoursOn += 3600000;
    fakeClock_ = std::make_unique<UlmaroTest::FakeClock>(1700000000000LL,
                                                         Platform::currentClock().monotonicMilliseconds() + hoursOn);
    // The first refusal is reported at once, whatever came before it.
    ASSERT_FALSE(isServed(kLoopback1, kLoopback3));
    ASSERT_TRUE(eventually([&] { return codedCount(LogCommons::WARNING, ProtocolMessages::OUTSIDE_ALLOW_LIST) == 1; }));
    setUp_.log().clear();
    const uint64_t refusedBefore = listener_->metrics().connectionsRefused(ServerMetrics::ConnectionRefusal::NotAllowed).value();
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(isServed(kLoopback1, kLoopback3)) << i;
    EXPECT_TRUE(eventually([&] { return listener_->metrics().connectionsRefused(ServerMetrics::ConnectionRefusal::NotAllowed).value() == refusedBefore + 3; }));
    // Closed before any thread: the listener started none.
    EXPECT_EQ(listener_->connections().threadCount(), 0u);
    EXPECT_EQ(codedCount(LogCommons::WARNING, ProtocolMessages::OUTSIDE_ALLOW_LIST), 0);
    // A minute on, the next refusal reports them all, with its own address.
    fakeClock_->advance(60000);
    EXPECT_FALSE(isServed(kLoopback3, kLoopback1));
    ASSERT_TRUE(eventually([&] { return codedCount(LogCommons::WARNING, ProtocolMessages::OUTSIDE_ALLOW_LIST) == 1; }));
    const std::vector<std::string> report = setUp_.log().parametersOf(LogCommons::WARNING, LogCommons::MODULE_PROTOCOL,
                                                                      ProtocolMessages::OUTSIDE_ALLOW_LIST);
    ASSERT_EQ(report.size(), 3u);
    EXPECT_EQ(report[0], "127.0.0.3");
    EXPECT_EQ(report[1], "4");
    EXPECT_TRUE(isServed(kLoopback2, kLoopback3));
}

TEST_F(ListenerTest, OnlyTheStatusCheckGetsPastTheAllowListAndOnlyOnce) {
    if (!hasLoopbackAliases()) GTEST_SKIP() << "127.0.0.2 and 127.0.0.3 cannot be bound here";
    ASSERT_TRUE(useLists("192.0.2.0/24", ""));
    ASSERT_TRUE(startListening());
    // A process of this host is a peer like any other, from the address it
    // reaches too.
    EXPECT_FALSE(isServed(kLoopback3, kLoopback3));
    EXPECT_FALSE(isServed(kLoopback1, kLoopback3));
    setUp_.rewrite(confEntry("server-port", "NetworkPort", std::to_string(port_)));
    const int before = statusChecks.load();
    listener_->checkListener(configuredPort());
    EXPECT_TRUE(eventually([before] { return statusChecks.load() == before + 1; }));
    // The check's pass is used up: the next connection from its address is refused.
    EXPECT_FALSE(isServed(kLoopback1, kLoopback1));
}

TEST(StatusCheckPassesTest, APassLetsItsOwnSourceInOnceAndTheOldestGoesWhenFull) {
    StatusCheckPasses passes;
    const Platform::Ipv4Address check{kLoopback1, 40000};
    passes.add(check);
    EXPECT_FALSE(passes.take(Platform::Ipv4Address{kLoopback1, 40001})) << "another port";
    EXPECT_FALSE(passes.take(Platform::Ipv4Address{kLoopback2, 40000})) << "another address";
    EXPECT_TRUE(passes.take(check));
    EXPECT_FALSE(passes.take(check)) << "used up";
    for (uint16_t port = 1; port <= StatusCheckPasses::kMaxPasses + 1; ++port) {
        passes.add(Platform::Ipv4Address{kLoopback1, port});
    }
    EXPECT_FALSE(passes.take(Platform::Ipv4Address{kLoopback1, 1}));
    EXPECT_TRUE(passes.take(Platform::Ipv4Address{kLoopback1, 2}));
    passes.clear();
    EXPECT_FALSE(passes.take(Platform::Ipv4Address{kLoopback1, 3}));
}

// A listener with a TLS port beside the plain one, whose credentials the
// test holds.
class TlsPortTest : public ListenerTest {
protected:
    TlsPortTest()
        : ListenerTest(limited(2, 0)) {
        Platform::TlsSettings settings;
        settings.certificateFile = certificates_.server().certificate;
        settings.keyFile = certificates_.server().key;
        settings.caFile = certificates_.ca();
        std::string error;
        tlsContext_ = Platform::TlsContext::create(settings, error);
        listener_ = UlmaroTest::makeTestListener(
            setUp_, server_, [this] { return currentSettings(); }, [this] { return tlsContext_; });
    }
    ~TlsPortTest() override {
        stopTls();
        endAll();
    }

    bool startTls() {
        tlsThread_ = listener_->start(Platform::Ipv4Address{0, 0}, Listener::Port::Tls);
        return eventually([this] { return listener_->port(Listener::Port::Tls) != 0; });
    }
    void stopTls() {
        if (tlsThread_.isNull()) return;
        tlsThread_->stop(false, -1, 2000);
        tlsThread_.release();
        listener_->close(Listener::Port::Tls);
    }

    // A client of the TLS port with the CA's client certificate.
    struct TlsClient {
        TlsClient(uint16_t port, const UlmaroTest::TestCertificates& certificates) : connection(port) {
            Platform::TlsSettings settings;
            settings.role = Platform::TlsSettings::Role::Client;
            settings.caFile = certificates.ca();
            settings.peerName = "central.test";
            settings.certificateFile = certificates.client().certificate;
            settings.keyFile = certificates.client().key;
            std::string error;
            tls = std::make_unique<Platform::TlsConnection>(Platform::TlsContext::create(settings, error),
                                                            connection.fd());
            handshake = tls->handshake(60000);
        }
        // Keep-going over TLS, and its answer.
        bool isServed() {
            size_t count = 0;
            if (handshake != 0 || tls->send(kKeepGoing, 13, count) != 0) return false;
            std::string reply;
            char buffer[13];
            while (reply.size() < sizeof buffer) {
                if (tls->receive(buffer, sizeof buffer - reply.size(), count) != 0 || count == 0) break;
                reply.append(buffer, count);
            }
            return reply == kKept;
        }
        LoopbackClient connection;
        std::unique_ptr<Platform::TlsConnection> tls;
        int32_t handshake = -1;
    };

    TempDir keys_;
    UlmaroTest::TestCertificates certificates_{keys_.path()};
    std::shared_ptr<const Platform::TlsContext> tlsContext_;
    SmartPointer<ThreadInstance> tlsThread_;
};

TEST_F(TlsPortTest, TheTlsPortServesInTlsWithThePlainPortsLimitAndTheStatusCheckInClear) {
    ASSERT_NE(tlsContext_, nullptr);
    ASSERT_TRUE(startTls());
    const uint16_t tlsPort = listener_->port(Listener::Port::Tls);
    TlsClient served(tlsPort, certificates_);
    EXPECT_TRUE(served.isServed());
    // A plain peer on the TLS port: refused in the handshake, logged with why.
    {
        LoopbackClient plain(tlsPort);
        ASSERT_TRUE(plain.send(kKeepGoing));
        EXPECT_EQ(plain.readToEnd().find(kKept), std::string::npos);
    }
    EXPECT_TRUE(eventually([this] { return codedCount(LogCommons::ERROR, ProtocolMessages::HANDSHAKE_FAILED) == 1; }));
    // Its place is given back after the report.
    EXPECT_TRUE(eventually([this] { return listener_->connections().connectionCount() == 1; }));
    // Without a plain port the status check comes to the TLS port, in clear.
    const int before = statusChecks.load();
    listener_->checkListener(0);
    EXPECT_TRUE(eventually([before] { return statusChecks.load() == before + 1; }));
    // The check's own connection holds a place until it has closed.
    EXPECT_TRUE(eventually([this] { return listener_->connections().connectionCount() == 1; }));

    // Both ports count against one max-connections (2).
    ASSERT_TRUE(startListening());
    LoopbackClient second(port_);
    ASSERT_TRUE(second.send(kKeepGoing));
    ASSERT_EQ(second.read(13), kKept);
    TlsClient over(tlsPort, certificates_);
    EXPECT_FALSE(over.isServed());
    EXPECT_TRUE(served.isServed());
}

// A TLS peer that never finishes its hello is closed at the handshake's own
// time-out, also when connections have no idle time-out at all.
TEST_F(TlsPortTest, AHalfSentHelloIsClosedAtTheHandshakeTimeOutWhateverTheIdleTimeOut) {
    ASSERT_NE(tlsContext_, nullptr);
    ProtocolSettings settings = limited(2, 0);
    settings.idleTimeoutSeconds = 0;
    settings.tlsHandshakeSeconds = 1;
    setUp_.use(settings);
    ASSERT_TRUE(startTls());
    const uint16_t tlsPort = listener_->port(Listener::Port::Tls);
    const MetricCounter& timedOut = listener_->metrics().tlsHandshakeFailures(Platform::TlsFailure::TimedOut);
    const uint64_t before = timedOut.value();
    LoopbackClient stalled(tlsPort);
    // A record header and the first bytes of a hello, then silence.
    ASSERT_TRUE(stalled.send(std::string("\x16\x03\x01\x02\x00\x01\x00", 7)));
    ASSERT_TRUE(eventually([&] { return timedOut.value() == before + 1; }, 60000));
    EXPECT_EQ(stalled.readToEnd(), "");
    EXPECT_TRUE(eventually([this] { return listener_->connections().connectionCount() == 0; }));
    // A peer that speaks at once is served as before.
    TlsClient served(tlsPort, certificates_);
    EXPECT_TRUE(served.isServed());
}

TEST_F(ListenerTest, AListenAddressIsTheOnlyOneThatAccepts) {
    if (!hasLoopbackAliases()) GTEST_SKIP() << "127.0.0.2 and 127.0.0.3 cannot be bound here";
    ASSERT_TRUE(startListening(kLoopback2));
    EXPECT_EQ(listener_->address(), kLoopback2);
    EXPECT_TRUE(isServed(kLoopback1, kLoopback2));
    for (const uint32_t other : {kLoopback1, kLoopback3}) {
        EXPECT_THROW(LoopbackClient(port_, other, 0), std::runtime_error) << other;
    }
    // The status check goes to the address listened on.
    ASSERT_TRUE(useLists("192.0.2.0/24", ""));
    setUp_.rewrite(confEntry("server-port", "NetworkPort", std::to_string(port_)));
    const int before = statusChecks.load();
    listener_->checkListener(configuredPort());
    EXPECT_TRUE(eventually([before] { return statusChecks.load() == before + 1; }));
}

class IdleTimeoutTest : public ListenerTest {
protected:
    IdleTimeoutTest() : ListenerTest(idleFor(7)) {}
    static ProtocolSettings idleFor(int32_t seconds) {
        ProtocolSettings settings;
        settings.idleTimeoutSeconds = seconds;
        return settings;
    }
};

TEST_F(IdleTimeoutTest, AcceptedSocketsGetTheConfiguredIdleTimeout) {
    FaultyNetwork& network = faultyNetwork();
    ASSERT_TRUE(startListening());
    ASSERT_TRUE(isServed());
    EXPECT_EQ(network.idleTimeouts(), std::vector<uint32_t>{7});
}

TEST_F(ListenerTest, TheIdleTimeoutDefaultsToTenMinutes) {
    FaultyNetwork& network = faultyNetwork();
    ASSERT_TRUE(startListening());
    ASSERT_TRUE(isServed());
    EXPECT_EQ(network.idleTimeouts(), std::vector<uint32_t>{600});
}

TEST_F(ListenerTest, AStopRequestEndsTheListenerAndFreesThePort) {
    ASSERT_TRUE(startListening());
    const uint16_t port = port_;
    EXPECT_EQ(stopListening(), JobInstance::STATUS_STOPPED);
    EXPECT_EQ(listener_->port(), 0);
    // The port binds again.
    int fd = Platform::kNoSocket;
    Platform::Network& network = Platform::currentNetwork();
    ASSERT_EQ(network.openStreamSocket(fd), 0);
    EXPECT_EQ(network.setReuseAddress(fd), 0);
    EXPECT_EQ(network.bind(fd, Platform::Ipv4Address{0, port}), 0);
    network.close(fd);
}

TEST_F(ListenerTest, AForcedEndWakesTheListenerWithoutAFatalLine) {
    ASSERT_TRUE(startListening());
    const uint16_t port = port_;
    thread_->stop(true, -1, 0);
    listener_->close();
    // The socket closes once the woken thread lets go of it: the port binds again.
    Platform::Network& network = Platform::currentNetwork();
    int fd = Platform::kNoSocket;
    ASSERT_EQ(network.openStreamSocket(fd), 0);
    network.setReuseAddress(fd);
    EXPECT_TRUE(eventually([&] { return network.bind(fd, Platform::Ipv4Address{0, port}) == 0; }));
    network.close(fd);
    EXPECT_EQ(codedCount(LogCommons::FATAL, ProtocolMessages::ACCEPT_FAILED), 0);
    EXPECT_EQ(codedCount(LogCommons::ERROR, ProtocolMessages::ACCEPT_FAILED), 0);
}

TEST_F(ListenerTest, AcceptFailuresThatPassKeepTheListenerGoing) {
    FaultyNetwork& network = faultyNetwork();
    ASSERT_TRUE(startListening());
    // The pauses after the failures cost nothing.
    instantClock_ = std::make_unique<UlmaroTest::InstantClock>();
    for (const int32_t code : {ECONNABORTED, ENOBUFS}) {
        network.fail(NetworkCall::Accept, code, 1);
        // The failed accept leaves the connection waiting: the next one serves it.
        LoopbackClient waiting(port_);
        EXPECT_TRUE(eventually([&] { return codedCount(LogCommons::ERROR, ProtocolMessages::ACCEPT_FAILED) > 0; }))
            << code;
        EXPECT_EQ(
            setUp_.log().parametersOf(LogCommons::ERROR, LogCommons::MODULE_PROTOCOL, ProtocolMessages::ACCEPT_FAILED),
            std::vector<std::string>{Platform::socketErrorDescription(code)});
        EXPECT_TRUE(waiting.send(kKeepGoing)) << code;
        EXPECT_EQ(waiting.read(13), kKept) << code;
        EXPECT_TRUE(isServed()) << code;
        setUp_.log().clear();
    }
    EXPECT_TRUE(isRunning());
    EXPECT_EQ(instantClock_->sleptMilliseconds(), 100 + 500);
}

TEST_F(ListenerTest, OutOfDescriptorsTheSpareTakesTheWaitingConnectionAndClosesIt) {
    FaultyNetwork& network = faultyNetwork();
    ASSERT_TRUE(startListening());
    ASSERT_TRUE(isServed());
    const int reserved = network.count(NetworkCall::Reserve);
    const MetricCounter& drained = listener_->metrics().connectionsRefused(ServerMetrics::ConnectionRefusal::NoDescriptors);
    const uint64_t drainedBefore = drained.value();
    for (int round = 1; round <= 2; ++round) {
        network.fail(NetworkCall::Accept, EMFILE, 1);
        LoopbackClient waiting(port_);
        ASSERT_TRUE(waiting.send("PING_REQ_____"));
        // Closed unanswered, not left in the queue.
        EXPECT_EQ(waiting.readToEnd(), "") << round;
        // The spare is taken back each time.
        EXPECT_TRUE(eventually([&] { return network.count(NetworkCall::Reserve) == reserved + round; })) << round;
        EXPECT_TRUE(isServed()) << round;
    }
    // Counted once closed: the peer may see the close first.
    EXPECT_TRUE(eventually([&] { return drained.value() == drainedBefore + 2; }));
    // Said once: the second time falls within the same minute.
    EXPECT_EQ(codedCount(LogCommons::WARNING, ProtocolMessages::OUT_OF_DESCRIPTORS), 1);
    EXPECT_EQ(setUp_.log().parametersOf(LogCommons::WARNING, LogCommons::MODULE_PROTOCOL,
                                        ProtocolMessages::OUT_OF_DESCRIPTORS),
              (std::vector<std::string>{"Too many open files (EMFILE)", "1", "1"}));
    EXPECT_EQ(codedCount(LogCommons::ERROR, ProtocolMessages::ACCEPT_FAILED), 0);
    EXPECT_TRUE(isRunning());
}

class ConnectionLimitTest : public ListenerTest {
protected:
    // Every connection comes from one address: its share is off here.
    ConnectionLimitTest()
        : ListenerTest(limited(2, 0)) {}
};

TEST_F(ConnectionLimitTest, AConnectionOverTheLimitIsClosedAtOnceAndTheOthersGoOn) {
    ASSERT_TRUE(startListening());
    auto first = std::make_unique<LoopbackClient>(port_);
    LoopbackClient second(port_);
    for (const LoopbackClient* client : {first.get(), &second}) {
        ASSERT_TRUE(client->send(kKeepGoing));
        ASSERT_EQ(client->read(13), kKept);
    }
    const MetricCounter& overLimit = listener_->metrics().connectionsRefused(ServerMetrics::ConnectionRefusal::OverLimit);
    const uint64_t overBefore = overLimit.value();
    for (int round = 1; round <= 2; ++round) {
        LoopbackClient over(port_);
        ASSERT_TRUE(over.send("PING_REQ_____"));
        EXPECT_EQ(over.readToEnd(), "") << round;
    }
    EXPECT_EQ(overLimit.value(), overBefore + 2);
    EXPECT_EQ(codedCount(LogCommons::WARNING, ProtocolMessages::CONNECTIONS_AT_LIMIT), 1);
    EXPECT_EQ(setUp_.log().parametersOf(LogCommons::WARNING, LogCommons::MODULE_PROTOCOL,
                                        ProtocolMessages::CONNECTIONS_AT_LIMIT),
              (std::vector<std::string>{"2", "1", "1"}));
    // The two served go on, and a place that frees up is taken again.
    ASSERT_TRUE(second.send(kKeepGoing));
    EXPECT_EQ(second.read(13), kKept);
    first.reset();
    EXPECT_TRUE(eventually([this] { return listener_->connections().connectionCount() == 1; }));
    EXPECT_TRUE(isServed());
}

class FiftyPlacesTest : public ListenerTest {
protected:
    FiftyPlacesTest() : ListenerTest(limited(50, 5)) {}
};

// One address that holds every place must not keep another out, unless the
// share is switched off (a balancer in front).
TEST_F(FiftyPlacesTest, OneAddressHoldsNoMoreThanItsShareOfTheConnections) {
    if (!hasLoopbackAliases()) GTEST_SKIP() << "127.0.0.2 and 127.0.0.3 cannot be bound here";
    struct Case {
        const char* name;
        int32_t perAddress;  // 0: no share
        size_t servedFromOne;
        bool otherServed;
    };
    const std::vector<Case> cases = {
        {"a tenth, as by default", 5, 5, true},
        {"as configured", 12, 12, true},
        {"switched off", 0, 50, false},
    };
    // The report is once a minute: however slow the machine, the test takes none.
    fakeClock_ = std::make_unique<UlmaroTest::FakeClock>();
    ASSERT_TRUE(startListening());
    const MetricCounter& overShare =
        listener_->metrics().connectionsRefused(ServerMetrics::ConnectionRefusal::OverAddressLimit);
    for (const Case& c : cases) {
        // Taken by each connection accepted after it, as a reload does.
        setUp_.use(limited(50, c.perAddress));
        const uint64_t refusedBefore = overShare.value();
        std::vector<std::unique_ptr<LoopbackClient>> held;
        size_t served = 0;
        for (int n = 0; n < 50; ++n) {
            held.push_back(std::make_unique<LoopbackClient>(port_, kLoopback1, kLoopback2));
            if (held.back()->send(kKeepGoing) && held.back()->read(13) == kKept) ++served;
        }
        EXPECT_EQ(served, c.servedFromOne) << c.name;
        EXPECT_EQ(overShare.value(), refusedBefore + 50 - c.servedFromOne) << c.name;
        EXPECT_EQ(isServed(kLoopback3, kLoopback1), c.otherServed) << c.name;
        held.clear();
        ASSERT_TRUE(eventually([this] { return listener_->connections().connectionCount() == 0; })) << c.name;
    }
    // The last address closed at once is named, once a minute.
    EXPECT_EQ(codedCount(LogCommons::WARNING, ProtocolMessages::ADDRESS_AT_LIMIT), 1);
    const std::vector<std::string> report =
        setUp_.log().parametersOf(LogCommons::WARNING, LogCommons::MODULE_PROTOCOL, ProtocolMessages::ADDRESS_AT_LIMIT);
    ASSERT_EQ(report.size(), 4u);
    EXPECT_EQ(report[0], "127.0.0.2");
    EXPECT_EQ(report[1], "5");
}

TEST_F(ListenerTest, ABrokenListeningSocketEndsTheListener) {
    FaultyNetwork& network = faultyNetwork();
    ASSERT_TRUE(startListening());
    network.fail(NetworkCall::Accept, ENOTSOCK, 1);
    LoopbackClient waiting(port_);
    EXPECT_TRUE(eventually([this] { return !isRunning(); }));
    EXPECT_EQ(
        setUp_.log().parametersOf(LogCommons::FATAL, LogCommons::MODULE_PROTOCOL, ProtocolMessages::ACCEPT_FAILED),
        std::vector<std::string>{"Socket operation on non-socket (ENOTSOCK)"});
    EXPECT_EQ(thread_->getStatus(), JobInstance::STATUS_ENDED);
}

TEST_F(ListenerTest, StopConnectionsEndsIdleConnections) {
    ASSERT_TRUE(startListening());
    std::vector<std::unique_ptr<LoopbackClient>> clients;
    for (int i = 0; i < 3; ++i) {
        clients.push_back(std::make_unique<LoopbackClient>(port_));
        ASSERT_TRUE(clients.back()->send(kKeepGoing));
        ASSERT_EQ(clients.back()->read(13), kKept);
    }
    ASSERT_EQ(listener_->connections().connectionCount(), 3u);
    EXPECT_EQ(listener_->stopConnections(2000), 0u);
    for (const auto& client : clients) EXPECT_EQ(client->readToEnd(), "");
    // A shut-down connection is reported as ended by the server, not by the peer.
    EXPECT_TRUE(eventually([this] { return listener_->connections().connectionCount() == 0; }));
}

TEST_F(ListenerTest, OpenConnectionsShowTheirPeerBytesAndWhatTheyReceive) {
    ASSERT_TRUE(startListening());
    const ConnectionRegistry& registry = listener_->connections();
    const int64_t before = Platform::currentClock().realtimeSeconds();
    LoopbackClient client(port_);
    sockaddr_in local{};
    socklen_t length = sizeof local;
    ASSERT_EQ(::getsockname(client.fd(), reinterpret_cast<sockaddr*>(&local), &length), 0);
    ASSERT_TRUE(client.send(kKeepGoing));
    ASSERT_EQ(client.read(13), kKept);
    std::vector<std::shared_ptr<const ConnectionActivity>> open = registry.openConnections();
    ASSERT_EQ(open.size(), 1u);
    const std::shared_ptr<const ConnectionActivity> shown = open.front();
    EXPECT_EQ(shown->peer(), "127.0.0.1:" + std::to_string(ntohs(local.sin_port)));
    EXPECT_GE(shown->acceptedSeconds(), before);
    EXPECT_LE(shown->acceptedSeconds(), Platform::currentClock().realtimeSeconds());
    // Counted once the send returned, which may be after the client read the answer.
    EXPECT_TRUE(eventually([&] { return shown->bytesSent() == 13u; }));
    // Waiting for the next tag is idle; its first bytes make it a message.
    EXPECT_TRUE(eventually([&] { return shown->state() == ConnectionActivity::State::Idle; }));
    ASSERT_TRUE(client.send("KEEP_"));
    EXPECT_TRUE(eventually([&] { return shown->state() == ConnectionActivity::State::Message; }));
    EXPECT_EQ(shown->bytesReceived(), 18u);
    client.close();
    EXPECT_TRUE(eventually([&] { return registry.openConnections().empty(); }));
}

TEST(ReceivePaceActivityTest, TheStateFollowsTheMessagesAndTransfersUnderWay) {
    ReceivePace pace;
    ConnectionActivity activity("10.0.0.5:53368", 0);
    pace.setActivity(&activity);
    using State = ConnectionActivity::State;
    {
        const ReceivePace::Message message(pace);
        EXPECT_EQ(activity.state(), State::Idle);
        pace.noteReceived(4, 0);
        EXPECT_EQ(activity.state(), State::Message);
        {
            // A file inside a message.
            const ReceivePace::Transfer transfer(pace);
            EXPECT_EQ(activity.state(), State::File);
            pace.noteReceived(100, 0);
            EXPECT_EQ(activity.state(), State::File);
        }
        EXPECT_EQ(activity.state(), State::Message);
    }
    EXPECT_EQ(activity.state(), State::Idle);
    EXPECT_EQ(activity.bytesReceived(), 104u);
    EXPECT_STREQ(ConnectionActivity::stateName(State::File), "file");
}

TEST_F(ListenerTest, AStopReachesAThousandOpenConnectionsThroughTheirOnlyDescriptors) {
    // The test's own ends and the server's need more than a default soft limit.
    int error = 0;
    Platform::prepareProcessForNetworking(error);
    ASSERT_TRUE(startListening());
    // The listener is taking connections, with its spare descriptor open.
    ASSERT_TRUE(isServed());
    ASSERT_TRUE(eventually([this] { return listener_->connections().connectionCount() == 0; }));
    const int32_t before = UlmaroTest::countOpenDescriptors();
    constexpr int32_t kConnections = 1000;
    std::vector<std::unique_ptr<LoopbackClient>> clients;
    for (int32_t i = 0; i < kConnections; ++i) clients.push_back(std::make_unique<LoopbackClient>(port_));
    // Each is served by a thread of its own that waits for its next message.
    for (const auto& client : clients) {
        ASSERT_TRUE(client->send(kKeepGoing));
        ASSERT_EQ(client->read(13), kKept);
    }
    EXPECT_EQ(listener_->connections().connectionCount(), size_t{kConnections});
    // One descriptor on each side of every connection, no copies.
    EXPECT_LE(UlmaroTest::countOpenDescriptors(), before + 2 * kConnections + 8);

    // A thousand threads to wake and end: on a busy machine that takes a while.
    EXPECT_EQ(listener_->stopConnections(120000), 0u);
    for (const auto& client : clients) EXPECT_EQ(client->readToEnd(), "");
    EXPECT_TRUE(eventually(
        [this] {
            listener_->connections().collectEnded();
            return listener_->connections().threadCount() == 0;
        },
        120000));
    clients.clear();
    EXPECT_TRUE(eventually([before] { return UlmaroTest::countOpenDescriptors() <= before; }));
}

TEST_F(ListenerTest, TheSelfCheckReachesTheListenerOrThrows) {
    FaultyNetwork& network = faultyNetwork();
    // The host facts' name does not resolve: the own address stands in.
    network.fail(NetworkCall::ResolveHost, EAI_NONAME, 1);
    setUp_.rewrite(confEntry("server-port", "NetworkPort", std::to_string(UlmaroTest::unusedLoopbackPort())));
    const ProtocolException refused =
        UlmaroTest::thrownBy<ProtocolException>([this] { listener_->checkListener(configuredPort()); });
    EXPECT_EQ(refused.getCode(), ProtocolException::PR_SEND);
    EXPECT_EQ(refused.getExtraText(), "Unable to open connection to listener thread: Connection refused (ECONNREFUSED)");

    ASSERT_TRUE(startListening());
    setUp_.rewrite(confEntry("server-port", "NetworkPort", std::to_string(port_)));
    network.fail(NetworkCall::ResolveHost, EAI_NONAME, 1);
    const int before = statusChecks.load();
    listener_->checkListener(configuredPort());
    EXPECT_TRUE(eventually([before] { return statusChecks.load() == before + 1; }));
}

TEST_F(ListenerTest, AnUploadArrivesByteExact) {
    // The server's side of an upload, as far as this test needs it.
    TempDir incoming;
    TestHandlers& handlers = server_->handlers;
    const auto nest = [](const char* reply) {
        return [reply](Session& session, const char*) {
            session.protocol().sendType(reply);
            session.handleMessages();
            return false;
        };
    };
    handlers["FL_TR_BG2_REQ"] = nest("FL_TR_BG2_ACK");
    handlers["FL_CL_LG_BREQ"] = nest("FL_CL_LG_BACK");
    handlers["FL_CL_LG_EREQ"] = [](Session& session, const char*) {
        session.protocol().sendType("FL_CL_LG_EACK");
        return true;
    };
    handlers["FL_TR_END_REQ"] = [](Session& session, const char*) {
        session.protocol().sendType("FL_TR_END_ACK");
        return false;
    };
    handlers["FL_TY_W2K_APP"] = [&incoming](Session& session, const char*) {
        session.protocol().sendType("FL_GO_ON_____");
        FileReceiver(session.protocol()).receiveAnswered(incoming.file("data.in"), 2);
        session.protocol().sendType("FL_ACKNOWLEDZ");
        return true;
    };
    ASSERT_TRUE(startListening());
    TempDir outgoing;
    std::string content(300000, '\0');
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 131) ^ (i >> 9));
    const std::string path = outgoing.write("upload", content);
    int32_t result = -1;
    {
        UlmaroTest::UploadClient client("127.0.0.1", port_);
        result = client.upload({path}, "FL_TY_W2K_APP", 2, true);
    }
    EXPECT_EQ(result, 0);
    EXPECT_EQ(TempDir::read(incoming.file("data.in")), content);
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(ListenerBindTest, ATakenPortIsTriedAsOftenAsConfigured) {
    struct Case {
        int32_t attempts;
        int binds;
    };
    UlmaroTest::LoopbackListener taken;
    for (const Case& c : std::vector<Case>{{3, 3}, {0, 0}, {-2, 0}}) {
        ProtocolSettings settings;
        settings.bindAttempts = c.attempts;
        ProtocolSetUp setUp("", settings);
        FaultyNetwork network;
        UlmaroTest::FakeClock clock;
        const std::shared_ptr<Listener> listener = UlmaroTest::makeTestListener(setUp, testServer());
        const SmartPointer<ThreadInstance> thread = listener->start(Platform::Ipv4Address{0, taken.port()});
        ASSERT_TRUE(eventually([&] { return thread->getStatus() != JobInstance::STATUS_RUNNING; })) << c.attempts;
        EXPECT_EQ(network.count(NetworkCall::Bind), c.binds) << c.attempts;
        EXPECT_EQ(
            setUp.log().parametersOf(LogCommons::ERROR, LogCommons::MODULE_PROTOCOL, ProtocolMessages::BIND_FAILED),
            (std::vector<std::string>{"", std::to_string(c.attempts)}))
            << c.attempts;
        // Five seconds after every failed attempt, the last one too. Counted
        // by length: a thread left from an earlier test may poll the clock.
        EXPECT_EQ(clock.sleepsOf(5000), c.binds) << c.attempts;
        EXPECT_EQ(network.count(NetworkCall::Listen), 0) << c.attempts;
        EXPECT_EQ(listener->port(), 0) << c.attempts;
    }
}

TEST(ConnectionRegistryTest, AnOrphanedEntryIsCollectedUntouched) {
    ConnectionRegistry registry;
    SmartPointer<ThreadInstance> finished(new ThreadInstance([] { return 0; }));
    finished->execute();
    ASSERT_TRUE(eventually([&] { return finished->getStatus() == JobInstance::STATUS_ENDED; }));
    SmartPointer<ThreadInstance> orphan(new ThreadInstance([] { return 0; }));
    for (const SmartPointer<ThreadInstance>& thread : {finished, orphan}) {
        const ConnectionRegistry::Place place = registry.add(Platform::kNoSocket);
        registry.attachThread(place, thread);
        registry.finish(place);
    }
    // Its other holder destroys it: the registry's handle reads as empty.
    orphan.destroyObject();
    EXPECT_EQ(registry.collectEnded(), 2u);
    EXPECT_EQ(registry.threadCount(), 0u);
}

TEST(ConnectionRegistryTest, AStopReachesAConnectionBeforeItsThreadRuns) {
    UlmaroTest::SocketPair pair;
    ConnectionRegistry registry;
    const ConnectionRegistry::Place place = registry.add(pair.releaseFirst());
    EXPECT_EQ(registry.connectionCount(), 1u);
    registry.shutDownConnections();
    EXPECT_EQ(UlmaroTest::SocketPair::readToEnd(pair.second()), "");
    registry.finish(place);
    EXPECT_EQ(registry.connectionCount(), 0u);
    EXPECT_EQ(registry.collectEnded(), 1u);
    EXPECT_EQ(registry.threadCount(), 0u);
}

TEST(ConnectionRegistryTest, AClosedConnectionsDescriptorIsNeverReachedAgain) {
    UlmaroTest::SocketPair closing;
    ConnectionRegistry registry;
    const int fd = closing.releaseFirst();
    const ConnectionRegistry::Place place = registry.add(fd);
    EXPECT_EQ(registry.closeSocket(place), 0);
    EXPECT_EQ(registry.closeSocket(place), 0);
    // The system hands the number out again, to a socket of someone else.
    UlmaroTest::SocketPair reusing;
    ASSERT_EQ(reusing.first(), fd);
    registry.shutDownConnections();
    ASSERT_TRUE(UlmaroTest::SocketPair::writeAll(reusing.second(), "still open"));
    EXPECT_EQ(UlmaroTest::SocketPair::readUpTo(reusing.first(), 10), "still open");
    registry.finish(place);
    EXPECT_EQ(registry.collectEnded(), 1u);
}

TEST(ConnectionRegistryTest, ADescriptorWhoseCloseFailedIsNeverReachedAgain) {
    // The system released the descriptor in spite of the error and handed the
    // number out again: the pair's end, still open, stands for its new owner.
    UlmaroTest::SocketPair pair;
    FaultyNetwork network;
    ConnectionRegistry registry;
    const ConnectionRegistry::Place place = registry.add(pair.first());
    network.fail(NetworkCall::Close, EIO, 1);
    EXPECT_EQ(registry.closeSocket(place), EIO);
    registry.shutDownConnections();
    registry.finish(place);
    ASSERT_TRUE(UlmaroTest::SocketPair::writeAll(pair.second(), "still open"));
    EXPECT_EQ(UlmaroTest::SocketPair::readUpTo(pair.first(), 10), "still open");
    EXPECT_EQ(registry.collectEnded(), 1u);
}

// A close that takes its time (the peer's end is sent in it): it holds up
// neither the listener's count nor its admission of the next connection, and
// the closing connection keeps its place until the close is done.
TEST(ConnectionRegistryTest, AClosingConnectionHoldsUpNoOtherAndKeepsItsPlace) {
    class SlowClose : public FaultyNetwork {
    public:
        int32_t close(int fd) override {
            entered = true;
            std::unique_lock<std::mutex> hold(mutex);
            go.wait(hold, [this] { return released; });
            return FaultyNetwork::close(fd);
        }
        void release() {
            std::lock_guard<std::mutex> hold(mutex);
            released = true;
            go.notify_all();
        }
        std::atomic<bool> entered{false};
        std::mutex mutex;
        std::condition_variable go;
        bool released = false;
    };
    for (const bool finishing : {false, true}) {
        UlmaroTest::SocketPair pair;
        SlowClose network;
        ConnectionRegistry registry;
        const ConnectionRegistry::Place place = registry.add(pair.releaseFirst(), nullptr, kLoopback1);
        std::thread closer([&] { finishing ? registry.finish(place) : static_cast<void>(registry.closeSocket(place)); });
        ASSERT_TRUE(eventually([&] { return network.entered.load(); })) << finishing;
        auto others = std::async(std::launch::async, [&] {
            const size_t counted = registry.connectionCount() + registry.connectionCount(kLoopback1);
            registry.finish(registry.add(Platform::kNoSocket, nullptr, kLoopback1));
            registry.shutDownConnections();
            return counted;
        });
        const bool answered = others.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
        network.release();
        closer.join();
        EXPECT_TRUE(answered) << finishing;
        // Counted still, for all and for its address, while its descriptor was open.
        EXPECT_EQ(others.get(), 2u) << finishing;
        EXPECT_EQ(UlmaroTest::SocketPair::readToEnd(pair.second()), "") << finishing;
        if (!finishing) registry.finish(place);
        EXPECT_EQ(registry.connectionCount(), 0u) << finishing;
    }
}

TEST(ConnectionRegistryTest, OnlyEndedThreadsOfFinishedConnectionsAreCollected) {
    ConnectionRegistry registry;
    std::atomic<bool> release{false};
    const auto waiting = [&release] {
        while (!release) std::this_thread::yield();
        return 0;
    };
    std::vector<ConnectionRegistry::Place> places;
    std::vector<SmartPointer<ThreadInstance>> threads;
    for (int i = 0; i < 3; ++i) {
        UlmaroTest::SocketPair pair;
        places.push_back(registry.add(pair.releaseFirst()));
        threads.emplace_back(i == 0 ? new ThreadInstance([] { return 0; }) : new ThreadInstance(waiting));
        registry.attachThread(places.back(), threads.back());
        threads.back()->execute();
    }
    ASSERT_TRUE(eventually([&] { return threads[0]->getStatus() == JobInstance::STATUS_ENDED; }));
    registry.finish(places[0]);
    // Finished, but its thread still runs: kept for a later look.
    registry.finish(places[1]);
    threads.clear();
    EXPECT_EQ(registry.collectEnded(), 1u);
    EXPECT_EQ(registry.connectionCount(), 1u);
    EXPECT_EQ(registry.threadCount(), 2u);
    release = true;
    EXPECT_TRUE(eventually([&] { return registry.collectEnded() == 1; }));
    registry.finish(places[2]);
    EXPECT_TRUE(eventually([&] { return registry.collectEnded() == 1; }));
    EXPECT_EQ(registry.threadCount(), 0u);
}

TEST(ConnectionRegistryTest, ConnectionNumbersCountFromOne) {
    ConnectionRegistry registry;
    EXPECT_EQ(registry.lastConnectionNumber(), 0u);
    EXPECT_EQ(registry.nextConnectionNumber(), 1u);
    EXPECT_EQ(registry.nextConnectionNumber(), 2u);
    EXPECT_EQ(registry.lastConnectionNumber(), 2u);
}

}  // namespace

namespace {

TEST(StormWatchTest, AStormHasPassedWhenAQuarterOfItsPeakIsLeftAndStandsStill) {
    struct Step {
        size_t open;
        int64_t at;
        bool passed;
    };
    // Small numbers are no storm; a quarter of the peak must stand still for
    // a second; the peak counts anew after each storm.
    const Step steps[] = {{10, 0, false},     {200, 100, false},   {0, 2000, false},    {256, 2100, false},
                          {65, 2200, false},  {65, 4000, false},   {64, 4100, false},   {64, 5099, false},
                          {64, 5100, true},   {64, 9000, false},   {0, 9100, false},    {1000, 9200, false},
                          {250, 9300, false}, {240, 9400, false},  {240, 10399, false}, {240, 10400, true},
                          {0, 20000, false}};
    Ulmaro::StormWatch watch;
    for (const Step& step : steps) EXPECT_EQ(watch.passed(step.open, step.at), step.passed) << step.at;
}

}  // namespace
