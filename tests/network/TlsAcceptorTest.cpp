/*
 * Tests TLS acceptance on top of a connected local socket pair, using certificates that
 * TestCertificates creates in a temporary directory. TlsCredentials loads server settings into a
 * shared context, TlsAcceptor::accept runs the server handshake on an existing SocketHandle within
 * an idle limit, and ServerMetrics counts successful handshakes and failed ones by cause. The
 * fixture builds server settings, asking clients for a certificate when a CA file is given, and
 * client contexts that trust the test CA and expect the server name central.test. The client side
 * is a real thread in one test and a byte trickle paced by the fake clock in another.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>
#include <thread>

#include "ProtocolTestSupport.h"
#include "common/ServerMetrics.h"
#include "logger/ProtocolMessages.h"
#include "network/SocketHandle.h"
#include "network/TlsAcceptor.h"
#include "network/TlsCredentials.h"
#include "platform/TlsConnection.h"
#include "support/FakeClock.h"
#include "support/FaultyNetwork.h"
#include "support/TestCertificates.h"

using namespace Ulmaro;
using UlmaroTest::handleOver;
using UlmaroTest::ProtocolSetUp;
using UlmaroTest::SocketPair;
using UlmaroTest::TempDir;
using UlmaroTest::TestCertificates;

namespace {

constexpr uint32_t kIdleSeconds = 30;

class TlsAcceptorTest : public ::testing::Test {
protected:
    Platform::TlsSettings serverSettings(const TestCertificates::Pair& identity, bool requireClient) const {
        Platform::TlsSettings settings;
        settings.certificateFile = identity.certificate;
        settings.keyFile = identity.key;
        // A CA file is what makes the server require and check client certificates; without it, as
        // in the later tests, any TLS client is accepted.
        if (requireClient) settings.caFile = certificates_.ca();
        return settings;
    }
    // The client trusts only the test CA and checks the server's name against central.test; the
    // error text from create is not looked at.
    std::shared_ptr<const Platform::TlsContext> clientContext(bool withCertificate) const {
        Platform::TlsSettings settings;
        settings.role = Platform::TlsSettings::Role::Client;
        settings.caFile = certificates_.ca();
        settings.peerName = "central.test";
        if (withCertificate) {
            settings.certificateFile = certificates_.client().certificate;
            settings.keyFile = certificates_.client().key;
        }
        std::string error;
        return Platform::TlsContext::create(settings, error);
    }

    ProtocolSetUp setUp_;
    TempDir keys_;
    // certificates_ uses keys_, so keys_ must be declared first: members are built in declaration
    // order.
    TestCertificates certificates_{keys_.path()};
    ServerMetrics metrics_;
};

TEST_F(TlsAcceptorTest, AcceptedConnectionsSpeakTlsOrAreRefusedAndCountedByWhy) {
    TlsCredentials credentials;
    std::string error;
    bool changed = false;
    ASSERT_TRUE(credentials.load(serverSettings(certificates_.server(), true), error, changed)) << error;
    struct Case {
        const char* name;
        // What the client does: TLS with or without a certificate, or plain bytes.
        enum { WithCertificate, WithoutCertificate, Plain } client;
        bool accepted;
        Platform::TlsFailure failure;
        const char* why;
    };
    const Case cases[] = {
        {"a client with its certificate", Case::WithCertificate, true, Platform::TlsFailure::None, ""},
        {"a client without one", Case::WithoutCertificate, false, Platform::TlsFailure::NoCertificate,
         "no client certificate"},
        {"a plain client", Case::Plain, false, Platform::TlsFailure::NotTls, "the peer does not speak TLS"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clearing the log makes the HANDSHAKE_FAILED check below see only this case's handshake.
        setUp_.log().clear();
        SocketPair pair;
        const std::unique_ptr<SocketHandle> socket(handleOver(pair.releaseFirst(), "10.0.0.7", setUp_.protocolLog()));
        std::thread client([&] {
            if (c.client == Case::Plain) {
                SocketPair::writeAll(pair.second(), "FL_TR_BG2_REQ");
            } else {
                Platform::TlsConnection end(clientContext(c.client == Case::WithCertificate), pair.second());
                // A return of 0 means the client's handshake succeeded.
                if (end.handshake(60000) == 0) {
                    // TLS 1.3 tells a refused client at its first read.
                    char byte = 0;
                    size_t got = 0;
                    end.receive(&byte, 1, got);
                }
            }
            // Shutting the client end lets the server side see the end of the stream instead of
            // waiting for more bytes.
            Platform::currentNetwork().shutdown(pair.second());
        });
        // The metrics object is shared by all cases, so the counters are read before each accept
        // and compared by difference.
        const uint64_t done = metrics_.tlsHandshakes().value();
        const uint64_t failed =
            c.accepted ? 0 : metrics_.tlsHandshakeFailures(c.failure).value();
        const bool accepted = TlsAcceptor::accept(*socket, credentials.current(), kIdleSeconds, metrics_);
        if (accepted) {
            size_t sent = 0;
            // The accepted client blocks on a one-byte read after its handshake, so the server
            // sends one byte to let it finish.
            socket->tls()->send("x", 1, sent);
        }
        // Joining before the checks makes sure the client is done with the connection before the
        // metrics and log are compared.
        client.join();
        EXPECT_EQ(accepted, c.accepted);
        EXPECT_EQ(metrics_.tlsHandshakes().value(), done + (c.accepted ? 1 : 0));
        if (c.accepted) {
            EXPECT_TRUE(setUp_.errorParameters(ProtocolMessages::HANDSHAKE_FAILED).empty());
            continue;
        }
        EXPECT_EQ(metrics_.tlsHandshakeFailures(c.failure).value(), failed + 1);
        const std::vector<std::string> parameters = setUp_.errorParameters(ProtocolMessages::HANDSHAKE_FAILED);
        ASSERT_EQ(parameters.size(), 2u);
        EXPECT_EQ(parameters[0], "10.0.0.7");
        // The second error parameter holds the failure text, which must contain this case's
        // reason.
        EXPECT_NE(parameters[1].find(c.why), std::string::npos) << parameters[1];
    }
}

// The slow-peer rule: a peer that has not done its handshake within the
// idle time-out is closed, whatever it trickles meanwhile.
TEST_F(TlsAcceptorTest, AHandshakeNotDoneWithinTheIdleTimeOutFails) {
    TlsCredentials credentials;
    std::string error;
    bool changed = false;
    ASSERT_TRUE(credentials.load(serverSettings(certificates_.server(), false), error, changed)) << error;
    UlmaroTest::FakeClock clock;
    UlmaroTest::FaultyNetwork network;
    SocketPair pair;
    const std::unique_ptr<SocketHandle> socket(handleOver(pair.releaseFirst(), "10.0.0.8", setUp_.protocolLog()));
    // A record header, then one byte of it every second.
    ASSERT_TRUE(SocketPair::writeAll(pair.second(), std::string("\x16\x03\x01\x02\x00", 5)));
    // The fake network calls this as the fake clock moves on in 100 ms steps; it sends one byte at
    // once and another each 1000 ms, so bytes keep arriving yet never complete the record.
    int64_t next = clock.monotonicMilliseconds();
    network.simulateWaits(clock, 100, [&](int64_t now) {
        if (now < next) return;
        SocketPair::writeAll(pair.second(), std::string(1, '\x01'));
        next += 1000;
    });
    const int64_t start = clock.monotonicMilliseconds();
    const uint64_t timedOut = metrics_.tlsHandshakeFailures(Platform::TlsFailure::TimedOut).value();
    // With an idle limit of 5 s, the handshake must be given up between 5000 and 6000 ms after it
    // began, although bytes keep coming, and counted as TimedOut.
    EXPECT_FALSE(TlsAcceptor::accept(*socket, credentials.current(), 5, metrics_));
    EXPECT_GE(clock.monotonicMilliseconds() - start, 5000);
    EXPECT_LT(clock.monotonicMilliseconds() - start, 6000);
    EXPECT_EQ(metrics_.tlsHandshakeFailures(Platform::TlsFailure::TimedOut).value(), timedOut + 1);
}

// current() is null until a first load; a load that fails returns false with a reason and keeps
// the previous context, and changed is true only when the files loaded differ from those in force.
TEST_F(TlsAcceptorTest, FilesThatCannotBeUsedLeaveTheCredentialsInForce) {
    TlsCredentials credentials;
    std::string error;
    bool changed = false;
    EXPECT_EQ(credentials.current(), nullptr);
    ASSERT_TRUE(credentials.load(serverSettings(certificates_.server(), false), error, changed));
    EXPECT_TRUE(changed);
    // Holding the shared pointer stands for a connection that took these credentials; it must
    // still show the old certificate after a reload.
    const auto first = credentials.current();
    const std::string before = first->certificateSummary();
    EXPECT_NE(before.find("CN=central.test"), std::string::npos) << before;

    Platform::TlsSettings broken = serverSettings(certificates_.server(), false);
    // The client's key does not match the server's certificate, so this load must fail.
    broken.keyFile = certificates_.client().key;
    EXPECT_FALSE(credentials.load(broken, error, changed));
    EXPECT_NE(error.find("is not the key of the certificate"), std::string::npos) << error;
    EXPECT_EQ(credentials.current(), first);

    // The same files read again change nothing that a peer sees.
    ASSERT_TRUE(credentials.load(serverSettings(certificates_.server(), false), error, changed));
    EXPECT_FALSE(changed);
    ASSERT_TRUE(credentials.load(serverSettings(certificates_.renewed(), false), error, changed));
    EXPECT_TRUE(changed);
    EXPECT_NE(credentials.current()->certificateSummary().find("CN=renewed.central.test"), std::string::npos);
    // A connection that took the old ones keeps them.
    EXPECT_EQ(first->certificateSummary(), before);
}

}  // namespace
