/*
 * Tests TlsContext and TlsConnection over a local socket pair, using certificates made in a
 * temporary directory. The fixture builds server and client contexts from TlsSettings and links
 * them, running the server's handshake on a thread of its own so the two can answer each other.
 * sendAll and receiveAll loop over single calls. Later tests swap in a fake clock and network to
 * drive deadlines, trickle bytes or fail one network call. Each test checks that a failure is
 * reported with its TlsFailure kind and text.
 */
#include <gtest/gtest.h>

#include <openssl/ssl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "platform/Network.h"
#include "platform/TlsConnection.h"
#include "platform/TlsContext.h"
#include "support/FakeClock.h"
#include "support/FaultyNetwork.h"
#include "support/SocketPair.h"
#include "support/TempDir.h"
#include "support/TestCertificates.h"

namespace {

using namespace Ulmaro::Platform;
using UlmaroTest::NetworkCall;
using UlmaroTest::SocketPair;
using UlmaroTest::TempDir;
using UlmaroTest::TestCertificates;

// A bound for waits on the other side, never reached when all is well.
constexpr uint32_t kHandshakeBoundMs = 60000;

class TlsTest : public ::testing::Test {
protected:
    // Builds a server context. A non-empty clientCa makes it ask for client certificates from that
    // CA, and minVersion sets the lowest version it accepts. A context that cannot be made fails
    // the test with its error and comes back null.
    std::shared_ptr<TlsContext> server(const TestCertificates::Pair& identity, const std::string& clientCa = "",
                                       TlsVersion minVersion = TlsVersion::Tls12) const {
        TlsSettings settings;
        settings.certificateFile = identity.certificate;
        settings.keyFile = identity.key;
        settings.caFile = clientCa;
        settings.minVersion = minVersion;
        std::string error;
        auto context = TlsContext::create(settings, error);
        EXPECT_NE(context, nullptr) << error;
        return context;
    }
    // Builds a client context that checks the server against ca and the name it must carry. An
    // identity adds the client's own certificate and key.
    std::shared_ptr<TlsContext> client(const std::string& ca, const std::string& name = "central.test",
                                       const TestCertificates::Pair* identity = nullptr) const {
        TlsSettings settings;
        settings.role = TlsSettings::Role::Client;
        settings.caFile = ca;
        settings.peerName = name;
        if (identity != nullptr) {
            settings.certificateFile = identity->certificate;
            settings.keyFile = identity->key;
        }
        std::string error;
        auto context = TlsContext::create(settings, error);
        EXPECT_NE(context, nullptr) << error;
        return context;
    }

    // Both ends of one connection after their handshakes: the server's end
    // runs on a thread of its own. A side that fails shuts its socket down,
    // so that the other never waits for it.
    struct Link {
        SocketPair pair;
        std::unique_ptr<TlsConnection> serverEnd;
        std::unique_ptr<TlsConnection> clientEnd;
        int32_t serverResult = -1;
        int32_t clientResult = -1;
    };
    static std::unique_ptr<Link> link(const std::shared_ptr<TlsContext>& serverContext,
                                      const std::shared_ptr<TlsContext>& clientContext) {
        auto made = std::make_unique<Link>();
        Link& link = *made;
        link.serverEnd = std::make_unique<TlsConnection>(serverContext, link.pair.first());
        link.clientEnd = std::make_unique<TlsConnection>(clientContext, link.pair.second());
        std::thread serverSide([&link] {
            link.serverResult = link.serverEnd->handshake(kHandshakeBoundMs);
            if (link.serverResult != 0) currentNetwork().shutdown(link.pair.first());
        });
        // The client's handshake runs on this thread while the server's runs on serverSide. join
        // waits for both results before the link is returned.
        link.clientResult = link.clientEnd->handshake(kHandshakeBoundMs);
        if (link.clientResult != 0) currentNetwork().shutdown(link.pair.second());
        serverSide.join();
        return made;
    }
    // Everything a peer sent until it closed, or what arrived before a failure.
    static std::string receiveAll(TlsConnection& end, int32_t& code) {
        std::string text;
        char buffer[4096];
        for (;;) {
            size_t got = 0;
            code = end.receive(buffer, sizeof buffer, got);
            // Either a failure or a read of zero bytes ends the loop. Zero bytes with code 0 is
            // the peer's orderly close, so code tells the caller which of the two ended it.
            if (code != 0 || got == 0) return text;
            text.append(buffer, got);
        }
    }
    static int32_t sendAll(TlsConnection& end, const std::string& text) {
        size_t done = 0;
        while (done < text.size()) {
            size_t sent = 0;
            // A send may take only part of the rest. sent says how much, and the loop resumes
            // after it; the first nonzero code is returned as it is.
            if (const int32_t code = end.send(text.data() + done, text.size() - done, sent)) return code;
            done += sent;
        }
        return 0;
    }

    // certificates_ is declared after dir_, so the directory exists before the certificates are
    // written into it.
    TempDir dir_;
    TestCertificates certificates_{dir_.path()};
};

TEST_F(TlsTest, ContextsRefuseFilesTheyCannotUseAndSayWhich) {
    const std::string garbage = dir_.write("garbage.pem", "not a certificate\n");
    // Two copies of the server key, whose modes are changed: 0644 lets every user read the key,
    // which must be refused, while 0640, readable by the group only, is accepted.
    const std::string openKey = dir_.write("open-key.pem", TempDir::read(certificates_.server().key));
    ::chmod(openKey.c_str(), 0644);
    const std::string groupKey = dir_.write("group-key.pem", TempDir::read(certificates_.server().key));
    ::chmod(groupKey.c_str(), 0640);
    const auto& server = certificates_.server();
    struct Case {
        const char* name;
        TlsSettings::Role role;
        std::string certificate;
        std::string key;
        std::string ca;
        std::string peerName;
        std::string expected;  // empty: the context is made
    };
    const Case cases[] = {
        {"a server without a certificate", TlsSettings::Role::Server, "", "", "", "", "needs a certificate and its key"},
        {"a missing certificate", TlsSettings::Role::Server, dir_.file("none.pem"), server.key, "", "",
         "\"" + dir_.file("none.pem") + "\" cannot be read: No such file or directory (ENOENT)"},
        {"a certificate that is none", TlsSettings::Role::Server, garbage, server.key, "", "", "is refused"},
        {"the key of another certificate", TlsSettings::Role::Server, server.certificate, certificates_.client().key,
         "", "", "is not the key of the certificate"},
        {"a key every user may read", TlsSettings::Role::Server, server.certificate, openKey, "", "",
         "may be read by every user"},
        {"a key its group may read", TlsSettings::Role::Server, server.certificate, groupKey, "", "", ""},
        {"a CA file that is none", TlsSettings::Role::Server, server.certificate, server.key, garbage, "",
         "the CA file \"" + garbage + "\""},
        {"a client without the server's name", TlsSettings::Role::Client, "", "", certificates_.ca(), "",
         "the name the server's certificate must carry is not set"},
        {"a client certificate without its key", TlsSettings::Role::Client, certificates_.client().certificate, "",
         certificates_.ca(), "central.test", "needs its key"},
        {"a client with its certificate", TlsSettings::Role::Client, certificates_.client().certificate,
         certificates_.client().key, certificates_.ca(), "central.test", ""},
    };
    const std::string keyText = TempDir::read(server.key);
    for (const Case& c : cases) {
        TlsSettings settings;
        settings.role = c.role;
        settings.certificateFile = c.certificate;
        settings.keyFile = c.key;
        settings.caFile = c.ca;
        settings.peerName = c.peerName;
        std::string error;
        const auto context = TlsContext::create(settings, error);
        if (c.expected.empty()) {
            EXPECT_NE(context, nullptr) << c.name << ": " << error;
            continue;
        }
        EXPECT_EQ(context, nullptr) << c.name;
        EXPECT_NE(error.find(c.expected), std::string::npos) << c.name << ": " << error;
        // No error text may contain a slice of the key file, so a refused key's contents never end
        // up in a message.
        EXPECT_EQ(error.find(keyText.substr(30, 20)), std::string::npos) << c.name;
    }
}

TEST_F(TlsTest, BothSidesCheckEachOtherAndCarryTheBytesInTls13) {
    const auto link = TlsTest::link(server(certificates_.server(), certificates_.ca()),
                                    client(certificates_.ca(), "central.test", &certificates_.client()));
    ASSERT_EQ(link->clientResult, 0) << link->clientEnd->failureText();
    ASSERT_EQ(link->serverResult, 0) << link->serverEnd->failureText();
    // With neither side capped, the pair settles on TLS 1.3, and each side names the other's
    // certificate subject.
    EXPECT_EQ(link->clientEnd->protocolVersion(), "TLSv1.3");
    EXPECT_EQ(link->clientEnd->peerSubject(), "CN=central.test");
    EXPECT_EQ(link->serverEnd->peerSubject(), "CN=edge.test");

    // Several records each way, then an orderly end.
    std::string text;
    // Lines are added until the text passes 100000 bytes, more than one TLS record can hold, so
    // several records are needed.
    for (int i = 0; text.size() < 100000; ++i) text += "line " + std::to_string(i) + "\n";
    std::thread writer([&] {
        EXPECT_EQ(sendAll(*link->clientEnd, text), 0);
        // Closing after the last send lets receiveAll see an orderly end with code 0 rather than a
        // failure.
        link->clientEnd->close();
    });
    int32_t code = -1;
    EXPECT_EQ(receiveAll(*link->serverEnd, code), text);
    EXPECT_EQ(code, 0);
    writer.join();
    // An address is checked against the certificate's addresses.
    const auto byAddress = TlsTest::link(server(certificates_.server()), client(certificates_.ca(), "127.0.0.2"));
    EXPECT_EQ(byAddress->clientResult, 0) << byAddress->clientEnd->failureText();
}

TEST_F(TlsTest, EachSideRefusesWhatItCannotTrustAndSaysWhy) {
    struct Case {
        const char* name;
        const TestCertificates::Pair& serverIdentity;
        std::string clientCa;  // the server's; empty asks for no client certificate
        std::string trusted;   // the client's CA
        std::string peerName;
        const TestCertificates::Pair* clientIdentity;
        bool clientRefuses;  // else the server refuses
        TlsFailure failure;
        const char* text;
    };
    const Case cases[] = {
        {"a server of another CA", certificates_.foreignServer(), "", certificates_.ca(), "central.test", nullptr, true,
         TlsFailure::UnknownCa, "unknown CA"},
        {"a client trusting another CA", certificates_.server(), "", certificates_.otherCa(), "central.test", nullptr,
         true, TlsFailure::UnknownCa, "unknown CA"},
        {"an expired server certificate", certificates_.expired(), "", certificates_.ca(), "central.test", nullptr,
         true, TlsFailure::Expired, "certificate has expired"},
        {"a server under another name", certificates_.server(), "", certificates_.ca(), "other.test", nullptr, true,
         TlsFailure::WrongName, "wrong name"},
        {"a certificate for another name", certificates_.wrongName(), "", certificates_.ca(), "central.test", nullptr,
         true, TlsFailure::WrongName, "wrong name"},
        {"a client without a certificate", certificates_.server(), certificates_.ca(), certificates_.ca(),
         "central.test", nullptr, false, TlsFailure::NoCertificate, "no client certificate"},
        {"a client of another CA", certificates_.server(), certificates_.ca(), certificates_.ca(), "central.test",
         &certificates_.foreignClient(), false, TlsFailure::UnknownCa, "unknown CA"},
        {"a client whose certificate is a server's", certificates_.server(), certificates_.ca(), certificates_.ca(),
         "central.test", &certificates_.server(), false, TlsFailure::BadCertificate, "bad certificate"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto made = link(server(c.serverIdentity, c.clientCa), this->client(c.trusted, c.peerName, c.clientIdentity));
        Link& l = *made;
        if (c.clientRefuses) {
            // A refusal by the client comes back as EPROTO, with the failure's kind and text kept
            // on the connection.
            EXPECT_EQ(l.clientResult, EPROTO);
            EXPECT_EQ(l.clientEnd->failure(), c.failure) << l.clientEnd->failureText();
            EXPECT_NE(l.clientEnd->failureText().find(c.text), std::string::npos) << l.clientEnd->failureText();
            // The server hears why from the client's alert.
            EXPECT_NE(l.serverResult, 0);
            continue;
        }
        EXPECT_NE(l.serverResult, 0);
        EXPECT_EQ(l.serverEnd->failure(), c.failure) << l.serverEnd->failureText();
        EXPECT_NE(l.serverEnd->failureText().find(c.text), std::string::npos) << l.serverEnd->failureText();
        // In TLS 1.3 the client learns it at its first read.
        int32_t code = 0;
        // Only the code matters here; the text received is not checked.
        receiveAll(*l.clientEnd, code);
        EXPECT_NE(code, 0);
    }
}

TEST_F(TlsTest, APlainPeerOnTheTlsSideIsNoTlsPeer) {
    SocketPair pair;
    TlsConnection end(server(certificates_.server()), pair.first());
    // Plain bytes that are no TLS record arrive where the server waits for a hello. The handshake
    // fails with EPROTO and the NotTls kind, whose label is not_tls.
    ASSERT_TRUE(SocketPair::writeAll(pair.second(), "FL_TR_BG2_REQ"));
    EXPECT_EQ(end.handshake(kHandshakeBoundMs), EPROTO);
    EXPECT_EQ(end.failure(), TlsFailure::NotTls) << end.failureText();
    EXPECT_STREQ(tlsFailureLabel(end.failure()), "not_tls");
}

TEST_F(TlsTest, AServerThatNeedsTls13RefusesAClientOfTls12) {
    TlsSettings settings;
    settings.role = TlsSettings::Role::Client;
    settings.caFile = certificates_.ca();
    settings.peerName = "central.test";
    std::string error;
    // The context is built with default settings, then handle() exposes the library's context so
    // the test can cap this client at TLS 1.2 directly with OpenSSL.
    const auto old = TlsContext::create(settings, error);
    ASSERT_NE(old, nullptr);
    // A client of the time before TLS 1.3.
    SSL_CTX_set_max_proto_version(old->handle(), TLS1_2_VERSION);
    const auto made = link(server(certificates_.server(), "", TlsVersion::Tls13), old);
    EXPECT_NE(made->serverResult, 0);
    EXPECT_EQ(made->serverEnd->failure(), TlsFailure::Version) << made->serverEnd->failureText();
    // The same capped client, against a server whose minimum is the default TLS 1.2, is accepted
    // at that version.
    const auto either = link(server(certificates_.server()), old);
    EXPECT_EQ(either->clientResult, 0);
    EXPECT_EQ(either->clientEnd->protocolVersion(), "TLSv1.2");
}

TEST_F(TlsTest, ALaterConnectionOfTheSameClientResumesItsSession) {
    const auto serverContext = server(certificates_.server(), certificates_.ca());
    const auto clientContext = client(certificates_.ca(), "central.test", &certificates_.client());
    // Both contexts are kept across the rounds, so the second connection can resume the session
    // the first one stored. Round 0 is a full handshake and round 1 a resumed one.
    for (int round = 0; round < 2; ++round) {
        const auto made = link(serverContext, clientContext);
        ASSERT_EQ(made->clientResult, 0);
        ASSERT_EQ(made->serverResult, 0);
        EXPECT_EQ(made->clientEnd->resumed(), round > 0);
        EXPECT_EQ(made->serverEnd->resumed(), round > 0);
        // A resumed session still names the client's certificate.
        EXPECT_EQ(made->serverEnd->peerSubject(), "CN=edge.test");
        // A TLS 1.3 session arrives after the handshake, with the first read.
        std::thread reader([&] {
            char byte = 0;
            size_t got = 0;
            EXPECT_EQ(made->clientEnd->receive(&byte, 1, got), 0);
        });
        size_t sent = 0;
        EXPECT_EQ(made->serverEnd->send("x", 1, sent), 0);
        reader.join();
        // As connections end: a session whose connection broke is not resumed.
        made->clientEnd->close();
        made->serverEnd->close();
    }
}

TEST_F(TlsTest, AHandshakeAndAReceiveEndAtTheirDeadline) {
    UlmaroTest::FakeClock clock;
    UlmaroTest::FaultyNetwork network;
    // The fake clock drives the waits, with a step of 100 and no callback, so the silent peer
    // costs no real time.
    network.simulateWaits(clock, 100, nullptr);
    SocketPair pair;
    TlsConnection silent(server(certificates_.server()), pair.first());
    const int64_t start = clock.monotonicMilliseconds();
    EXPECT_EQ(silent.handshake(5000), ETIMEDOUT);
    EXPECT_EQ(silent.failure(), TlsFailure::TimedOut);
    EXPECT_GE(clock.monotonicMilliseconds() - start, 5000);
    // The handshake must end within 200 ms after its 5000 ms deadline, no later than a step or two
    // of the simulated waits.
    EXPECT_LT(clock.monotonicMilliseconds() - start, 5200);
}

// A server makes none of the library's state for a peer until the peer's
// first record is there whole: one that sends part of its hello, or
// trickles it, holds nothing but its bytes in the system, and is closed at
// the deadline all the same.
TEST_F(TlsTest, AServerHoldsNoStateUntilThePeersFirstRecordIsWhole) {
    // A client's real first record, its hello.
    SSL* ssl = SSL_new(client(certificates_.ca())->handle());
    ASSERT_NE(ssl, nullptr);
    // The client's written bytes go to a memory BIO, and its read side is an empty one.
    // SSL_do_handshake therefore writes the hello and then stops for want of a reply.
    BIO* written = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl, BIO_new(BIO_s_mem()), written);
    SSL_set_connect_state(ssl);
    SSL_do_handshake(ssl);
    char* data = nullptr;
    const long length = BIO_get_mem_data(written, &data);
    // A negative length is clamped to zero so the string is never built with a huge size.
    const std::string hello(data, static_cast<size_t>(std::max(length, 0L)));
    SSL_free(ssl);
    ASSERT_GT(hello.size(), 100u);
    ASSERT_EQ(hello[0], '\x16');

    struct Case {
        const char* what;
        size_t first;     // bytes sent at once
        size_t perSecond; // bytes sent each second after
        int64_t restAt;   // when the rest comes (-1: never)
    };
    // half splits the hello in two; for a hello of 300 bytes, the first part sent is 150 bytes.
    const size_t half = hello.size() / 2;
    const Case cases[] = {
        {"a record header", 5, 0, -1},
        {"half a hello", half, 0, -1},
        {"a header, then a byte a second", 5, 1, -1},
        {"all but the last byte", hello.size() - 1, 0, -1},
        {"half a hello, the rest 2 s later", half, 0, 2000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        UlmaroTest::FakeClock clock;
        UlmaroTest::FaultyNetwork network;
        SocketPair pair;
        TlsConnection server(this->server(certificates_.server()), pair.first());
        ASSERT_TRUE(SocketPair::writeAll(pair.second(), hello.substr(0, c.first)));
        const int64_t start = clock.monotonicMilliseconds();
        size_t sent = c.first;
        // By the fake clock, trickled bytes start one second after the first part and then come
        // once each second.
        int64_t nextByte = start + 1000;
        int64_t madeAt = -1;
        int64_t wholeAt = -1;
        // The callback runs at each simulated wait with the fake time. It records when the server
        // first holds state, sends the next trickled bytes, and sends the rest once restAt is
        // reached.
        network.simulateWaits(clock, 100, [&](int64_t now) {
            if (madeAt < 0 && server.holdsState()) madeAt = now - start;
            // At one byte a second, only about 5 more bytes arrive before the 5000 ms deadline, so
            // a hello of over 100 bytes never completes.
            if (c.perSecond > 0 && now >= nextByte && sent < hello.size()) {
                SocketPair::writeAll(pair.second(), hello.substr(sent, c.perSecond));
                sent += c.perSecond;
                nextByte += 1000;
            }
            if (c.restAt >= 0 && wholeAt < 0 && now - start >= c.restAt) {
                SocketPair::writeAll(pair.second(), hello.substr(sent));
                sent = hello.size();
                wholeAt = now - start;
            }
        });
        // Whole or not, no client answers the server's reply: the deadline ends it.
        EXPECT_EQ(server.handshake(5000), ETIMEDOUT);
        EXPECT_EQ(server.failure(), TlsFailure::TimedOut);
        EXPECT_GE(clock.monotonicMilliseconds() - start, 5000);
        if (c.restAt < 0) {
            EXPECT_EQ(madeAt, -1);
            EXPECT_FALSE(server.holdsState());
        } else {
            // madeAt must be strictly later than wholeAt. Each callback checks the state before it
            // writes the rest, so the state can first be seen at a later wait.
            EXPECT_GT(madeAt, wholeAt);
            EXPECT_TRUE(server.holdsState());
        }
    }
}

TEST_F(TlsTest, AReceiveOfAnEstablishedConnectionEndsAtItsDeadline) {
    const auto made = link(server(certificates_.server()), client(certificates_.ca()));
    ASSERT_EQ(made->serverResult, 0);
    UlmaroTest::FakeClock clock;
    UlmaroTest::FaultyNetwork network;
    network.simulateWaits(clock, 100, nullptr);
    char buffer[16];
    size_t got = 0;
    // This receive takes an absolute deadline on the fake clock, three seconds from now, where the
    // handshake takes a length.
    EXPECT_EQ(made->serverEnd->receive(buffer, sizeof buffer, got, clock.monotonicMilliseconds() + 3000), ETIMEDOUT);
    EXPECT_EQ(made->serverEnd->failure(), TlsFailure::TimedOut);
    // A broken connection takes nothing more.
    EXPECT_NE(made->serverEnd->send("x", 1, got), 0);
}

TEST_F(TlsTest, BytesAlreadyDecryptedAreTakenWithoutWaiting) {
    const auto made = link(server(certificates_.server()), client(certificates_.ca()));
    ASSERT_EQ(made->clientResult, 0);
    // Two 13-byte messages go out in one call, so they can arrive decrypted together.
    ASSERT_EQ(sendAll(*made->clientEnd, "FL_TR_BG2_REQFL_CL_LG_BREQ"), 0);
    char buffer[13];
    size_t got = 0;
    bool none = false;
    // receiveArrived takes only bytes already decrypted and sets none when there are none, without
    // waiting on the socket.
    ASSERT_EQ(made->serverEnd->receiveArrived(buffer, sizeof buffer, got, none), 0);
    EXPECT_TRUE(none) << "nothing decrypted before the first read";
    // The blocking receive reads the data and, with a 13-byte buffer, returns only the first
    // message; the second stays decrypted in the connection.
    ASSERT_EQ(made->serverEnd->receive(buffer, sizeof buffer, got), 0);
    EXPECT_EQ(std::string(buffer, got), "FL_TR_BG2_REQ");
    ASSERT_EQ(made->serverEnd->receiveArrived(buffer, sizeof buffer, got, none), 0);
    EXPECT_FALSE(none);
    EXPECT_EQ(std::string(buffer, got), "FL_CL_LG_BREQ");
}

// The network under TLS may fail any one of its calls: a side whose
// handshake it cuts says so, neither waits for ever, and what arrived is
// what was sent, cut short at most (the protocol above tells a short
// message from a whole one).
TEST_F(TlsTest, AFaultCutsTheConnectionAtAnyPointCleanly) {
    const auto serverContext = server(certificates_.server(), certificates_.ca());
    const auto clientContext = client(certificates_.ca(), "central.test", &certificates_.client());
    // 50000 bytes make the exchange span several records and many network calls, each of which can
    // be the one that fails.
    const std::string text(50000, 'q');
    for (const NetworkCall call : {NetworkCall::Send, NetworkCall::Receive}) {
        bool cutEveryWhere = false;
        // skip sets how many calls of that kind pass before one fails with ECONNRESET. When an
        // exchange makes no more than skip such calls, no fault happened, every earlier position
        // has been tried, and the loop stops.
        for (int skip = 0; skip < 100 && !cutEveryWhere; ++skip) {
            SCOPED_TRACE(std::string(call == NetworkCall::Send ? "send" : "receive") + " " + std::to_string(skip));
            UlmaroTest::FaultyNetwork network;
            network.fail(call, ECONNRESET, 1, skip);
            const auto made = link(serverContext, clientContext);
            int32_t received = -1;
            std::string arrived;
            if (made->serverResult == 0 && made->clientResult == 0) {
                std::thread writer([&] {
                    // On a failed send, the socket is shut so the reader's loop ends rather than
                    // waits. It is shut again after close in every case.
                    if (sendAll(*made->clientEnd, text) != 0) currentNetwork().shutdown(made->pair.second());
                    made->clientEnd->close();
                    currentNetwork().shutdown(made->pair.second());
                });
                arrived = receiveAll(*made->serverEnd, received);
                writer.join();
            }
            // A fault happened only if the exchange made more than skip calls of that kind.
            const bool faulted = network.count(call) > skip;
            if (!faulted) {
                // Every call of a whole exchange has been cut once.
                EXPECT_EQ(arrived, text);
                cutEveryWhere = true;
                continue;
            }
            // Whatever arrived must be a prefix of what was sent: a fault may cut the stream short
            // but must not change its bytes.
            EXPECT_EQ(text.compare(0, arrived.size(), arrived), 0);
            if (made->serverResult != 0) {
                EXPECT_NE(made->serverEnd->failure(), TlsFailure::None);
            }
            if (made->clientResult != 0) {
                EXPECT_NE(made->clientEnd->failure(), TlsFailure::None);
            }
        }
        // Fails if 100 positions were not enough to reach an exchange that ran whole without a
        // fault.
        EXPECT_TRUE(cutEveryWhere);
    }
}

}  // namespace
