/*
 * Tests that ParallelSender spreads a batch of files over several connections to a scripted local
 * server, that each file arrives once, and that only acknowledged files are deleted while refused,
 * cut-short or unsent ones stay on disk. The fixture writes files of distinct content into a
 * temporary directory and points the protocol set-up's upstream at the server's loopback port. It
 * then compares what the server recorded with the acknowledgements and with the files still
 * present. Each test starts a server, sets the upstream, runs send and joins the server before
 * reading its records. A TLS subclass builds server and client contexts from generated test
 * certificates to check session resumption and refused handshakes.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include "ProtocolTestSupport.h"
#include "common/StopRequest.h"
#include "logger/ProtocolMessages.h"
#include "network/ParallelSender.h"
#include "network/Protocol.h"
#include "platform/ThreadControl.h"
#include "platform/TlsContext.h"
#include "support/FaultyFileSystem.h"
#include "support/ProcessProbe.h"
#include "support/ScriptedUploadServer.h"
#include "support/TestCertificates.h"

using namespace Ulmaro;
using UlmaroTest::confEntry;
using UlmaroTest::ProtocolSetUp;
using UlmaroTest::Reaction;
using UlmaroTest::Script;
using UlmaroTest::ScriptedServer;
using UlmaroTest::TempDir;
using UlmaroTest::TestCertificates;

namespace {

// The file type handed to every send in these tests.
constexpr char kType[] = "FL_TY_W2K_PRC";

// Files of distinct contents, and the server and set-up to send them to.
class ParallelSenderTest : public ::testing::Test {
protected:
    // Each content carries its index, so received contents match paths one to one: files(3) writes
    // out/f0 to out/f2 holding "content of file 0" to "content of file 2".
    std::vector<std::string> files(int32_t count) {
        std::vector<std::string> paths;
        for (int32_t n = 0; n < count; ++n) {
            paths.push_back(dir_.write("out/f" + std::to_string(n), "content of file " + std::to_string(n)));
        }
        return paths;
    }
    // Must come before senderOf, which reads the upstream when it builds the sender.
    void upstream(const ScriptedServer& server) { setUp_.sendTo("127.0.0.1", server.port()); }
    // A sender to the set-up's upstream server.
    ParallelSender senderOf(int32_t connections, std::shared_ptr<const Platform::TlsContext> tls = nullptr) const {
        return ParallelSender(setUp_.upstream(), connections, std::move(tls));
    }
    // A sent and acknowledged file is deleted, so what remains is what the run kept.
    static std::vector<std::string> present(const std::vector<std::string>& paths) {
        std::vector<std::string> left;
        for (const std::string& path : paths) {
            if (std::filesystem::exists(path)) left.push_back(path);
        }
        return left;
    }
    // What the server took, each content with how often.
    static std::map<std::string, int32_t> taken(const ScriptedServer& server) {
        // A count above one means a file went twice; a content missing from the map never arrived.
        std::map<std::string, int32_t> counts;
        for (const std::string& content : server.received()) ++counts[content];
        return counts;
    }

    // The set-up, the directory of files to send, and the directory where the scripted server
    // stores what it takes.
    ProtocolSetUp setUp_;
    TempDir dir_;
    TempDir received_;
};

// Sixty files over four connections: four openings, one offer per file, and each content taken
// exactly once.
TEST_F(ParallelSenderTest, EveryFileGoesOnceOverAllTheConnections) {
    ScriptedServer server({}, received_);
    upstream(server);
    const std::vector<std::string> paths = files(60);
    std::vector<std::string> acknowledged;
    ParallelSender sender = senderOf(4);
    EXPECT_EQ(sender.send(paths, kType, true, 2, &acknowledged), Protocol::BATCH_SENT);
    server.join();
    EXPECT_EQ(server.openings(), std::vector<std::string>(4, "FL_TR_BG2_REQ"));
    EXPECT_EQ(server.offers().size(), paths.size());
    const std::map<std::string, int32_t> counts = taken(server);
    EXPECT_EQ(counts.size(), paths.size());
    for (const auto& [content, count] : counts) EXPECT_EQ(count, 1) << content;
    // Compared as sets because the connections acknowledge in any interleaving; the size check
    // below catches duplicates the set would hide.
    EXPECT_EQ(std::set<std::string>(acknowledged.begin(), acknowledged.end()),
              std::set<std::string>(paths.begin(), paths.end()));
    EXPECT_EQ(acknowledged.size(), paths.size());
    EXPECT_TRUE(present(paths).empty());
}

TEST_F(ParallelSenderTest, AConnectionOffersItsNextFileWhileTheLastIsDeletedAndTheRunWaitsForTheDeletions) {
    // The deletions' thread ends with the run: one left waiting would show
    // that the run did not wait for it (its last deletion could still come in time).
    const int64_t threadsBefore = UlmaroTest::processStatusField(::getpid(), "Threads");
    ScriptedServer server({}, received_);
    upstream(server);
    const std::vector<std::string> paths = files(3);
    // The deletion of the first file waits until the third is opened to be
    // sent (or, should that never come, a generous while).
    std::mutex mutex;
    std::condition_variable opened;
    bool thirdOpened = false;
    bool firstDeleted = false;
    UlmaroTest::FaultyFileSystem fileSystem;
    // Blocks the deletion of f0 until f2 is opened; if the connection waited for that deletion
    // before offering more, f2 would never open and this wait would run out after 30 seconds.
    fileSystem.before(UlmaroTest::FileCall::Remove, "out/f0", [&] {
        std::unique_lock<std::mutex> hold(mutex);
        opened.wait_for(hold, std::chrono::seconds(30), [&] { return thirdOpened; });
    });
    // f0 must still exist here, which shows that f2 was offered before the deletion of f0
    // finished.
    fileSystem.before(UlmaroTest::FileCall::Open, "out/f2", [&] {
        std::lock_guard<std::mutex> hold(mutex);
        thirdOpened = true;
        firstDeleted = !std::filesystem::exists(paths[0]);
        opened.notify_all();
    });
    std::vector<std::string> acknowledged;
    EXPECT_EQ(senderOf(1).send(paths, kType, true, 2, &acknowledged), Protocol::BATCH_SENT);
    server.join();
    EXPECT_TRUE(thirdOpened);
    EXPECT_FALSE(firstDeleted);
    // With one connection the acknowledgements come in file order.
    EXPECT_EQ(acknowledged, paths);
    EXPECT_TRUE(present(paths).empty());
    // Polled, since the thread count can lag the thread's end.
    EXPECT_TRUE(UlmaroTest::eventually(
        [&] { return UlmaroTest::processStatusField(::getpid(), "Threads") <= threadsBefore; }));
}

TEST_F(ParallelSenderTest, NoMoreConnectionsThanFilesAndOneWithoutASecond) {
    for (const int32_t count : {1, 3}) {
        ScriptedServer server({}, received_);
        upstream(server);
        // With the fourth argument at 1 the openings are FL_TR_BEG_REQ, where 2 gives
        // FL_TR_BG2_REQ; only one connection per file is opened, however many are allowed.
        EXPECT_EQ(senderOf(8).send(files(count), kType, true, 1, nullptr), Protocol::BATCH_SENT);
        server.join();
        EXPECT_EQ(server.openings(), std::vector<std::string>(static_cast<size_t>(count), "FL_TR_BEG_REQ"));
    }
    // An empty list returns BATCH_NO_FILES, even though the loop's last server has already been
    // joined.
    EXPECT_EQ(senderOf(8).send({}, kType, true, 2, nullptr), Protocol::BATCH_NO_FILES);
}

TEST_F(ParallelSenderTest, DoNotSendStopsTheOffersOfEveryConnection) {
    const int32_t connections = 4;
    Script script;
    // The server takes five files, refuses the sixth and holds its connection.
    script.reactions = std::vector<Reaction>(5, Reaction::Take);
    script.reactions.push_back(Reaction::Refuse);
    script.holdAfterRefusal = true;
    ScriptedServer server(script, received_);
    upstream(server);
    const std::vector<std::string> paths = files(80);
    std::vector<std::string> acknowledged;
    EXPECT_EQ(senderOf(connections).send(paths, kType, true, 2, &acknowledged), Protocol::BATCH_SENT);
    server.join();
    // Offers already on their way on the other connections end as usual.
    EXPECT_LE(server.offers().size(), 6u + connections - 1);
    // With four connections the bound above is 6 + 3 = 9: five taken, one refused, and at most one
    // more in flight on each other connection; every offer but the refused one is acknowledged.
    EXPECT_EQ(acknowledged.size(), server.offers().size() - 1);
    // Only acknowledged files are deleted.
    EXPECT_EQ(present(paths).size(), paths.size() - acknowledged.size());
    EXPECT_TRUE(setUp_.hasError(25));
}

TEST_F(ParallelSenderTest, AConnectionThatBreaksKeepsItsFileAndTheOthersTakeTheRest) {
    Script script;
    // The fourth offer makes the server drop its connection; the other two connections carry on.
    script.reactions = {Reaction::Take, Reaction::Take, Reaction::Take, Reaction::Vanish};
    ScriptedServer server(script, received_);
    upstream(server);
    const std::vector<std::string> paths = files(30);
    std::vector<std::string> acknowledged;
    // The batch reports the broken connection even though every other file arrived.
    EXPECT_EQ(senderOf(3).send(paths, kType, true, 2, &acknowledged), Protocol::BATCH_PROTOCOL_ERROR);
    server.join();
    // The file cut short stays for the next run, and only it.
    const std::vector<std::string> left = present(paths);
    // Asserted, because left[0] is read below.
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(acknowledged.size(), paths.size() - 1);
    EXPECT_EQ(taken(server).size(), paths.size() - 1);
    // The kept file is the one whose content the server never took.
    EXPECT_EQ(taken(server).count(TempDir::read(left[0])), 0u);
}

TEST_F(ParallelSenderTest, AServerOutOfReachOrOfVersionOneCostsOneAttempt) {
    {
        Script script;
        // A server without version 2: only one connection is tried despite eight allowed, and
        // nothing is deleted.
        script.knowsVersion2 = false;
        ScriptedServer server(script, received_);
        upstream(server);
        const std::vector<std::string> paths = files(10);
        EXPECT_EQ(senderOf(8).send(paths, kType, true, 2, nullptr), Protocol::BATCH_NO_VERSION_2);
        server.join();
        EXPECT_EQ(server.openings(), std::vector<std::string>{"FL_TR_BG2_REQ"});
        EXPECT_EQ(present(paths).size(), paths.size());
    }
    // No listener on this port, so no server is joined afterwards.
    setUp_.sendTo("127.0.0.1", UlmaroTest::unusedLoopbackPort());
    const std::vector<std::string> paths = files(10);
    EXPECT_EQ(senderOf(8).send(paths, kType, true, 2, nullptr), Protocol::BATCH_NO_CONNECTION);
    EXPECT_EQ(present(paths).size(), paths.size());
}

TEST_F(ParallelSenderTest, AStopRequestEndsTheOffersOfEveryConnectionAfterTheirFiles) {
    const int32_t connections = 4;
    Script script;
    // The server holds at this point until release, so the stop is posted while offers are still
    // pending.
    script.holdAt = 10;
    ScriptedServer server(script, received_);
    upstream(server);
    const std::vector<std::string> paths = files(100);
    std::atomic<int32_t> result{-1};
    std::vector<std::string> acknowledged;
    // A worker thread of the platform, whose stop message is posted without waiting.
    const auto job = std::make_shared<Platform::ThreadControl>();
    // start returns 0 once the thread is running; send runs on that platform thread so its stop
    // request reaches the sender.
    ASSERT_EQ(Platform::ThreadControl::start(job, [&]() -> int32_t {
                  result = senderOf(connections).send(paths, kType, true, 2, &acknowledged);
                  return 0;
              }),
              0);
    server.awaitHeld();
    // postStop does not wait, so the loop below polls hasEnded before any result is read.
    job->postStop(STOP_DESTROY);
    server.release();
    while (!job->hasEnded()) std::this_thread::yield();
    server.join();
    // A stop still counts as BATCH_SENT, and unlike a refusal every offer made is acknowledged.
    EXPECT_EQ(result.load(), Protocol::BATCH_SENT);
    // With four connections the bound is 11 + 3 = 14: the offers up to the hold and one more in
    // flight on each other connection.
    EXPECT_LE(server.offers().size(), 11u + connections - 1);
    EXPECT_EQ(acknowledged.size(), server.offers().size());
    EXPECT_EQ(present(paths).size(), paths.size() - acknowledged.size());
}

// The sender's side of TLS: the connections check the server, resume the
// first one's session, and a server that fails a check gets nothing.
class TlsSenderTest : public ParallelSenderTest {
protected:
    // A non-empty clientCa is passed for cases where the server requires the client's own
    // certificate.
    std::shared_ptr<Platform::TlsContext> serverContext(const TestCertificates::Pair& identity,
                                                        const std::string& clientCa = "") {
        Platform::TlsSettings settings;
        settings.certificateFile = identity.certificate;
        settings.keyFile = identity.key;
        settings.caFile = clientCa;
        std::string error;
        auto context = Platform::TlsContext::create(settings, error);
        // EXPECT rather than ASSERT, since a helper returning a value cannot use ASSERT; a failure
        // is reported and nullptr is returned.
        EXPECT_NE(context, nullptr) << error;
        return context;
    }
    // The client checks the server against ca and peer name name, and presents the test client
    // certificate only when withCertificate is set.
    std::shared_ptr<Platform::TlsContext> clientContext(const std::string& ca, const std::string& name,
                                                        bool withCertificate) {
        Platform::TlsSettings settings;
        settings.role = Platform::TlsSettings::Role::Client;
        settings.caFile = ca;
        settings.peerName = name;
        if (withCertificate) {
            settings.certificateFile = certificates_.client().certificate;
            settings.keyFile = certificates_.client().key;
        }
        std::string error;
        auto context = Platform::TlsContext::create(settings, error);
        EXPECT_NE(context, nullptr) << error;
        return context;
    }

    // Declared before certificates_, which is built from its path; members are constructed in
    // declaration order.
    TempDir keys_;
    TestCertificates certificates_{keys_.path()};
};

TEST_F(TlsSenderTest, FilesGoInTlsAndTheLaterConnectionsResume) {
    ScriptedServer server({}, received_, serverContext(certificates_.server(), certificates_.ca()));
    upstream(server);
    const std::vector<std::string> paths = files(20);
    // The server's certificate is expected to match the name central.test.
    ParallelSender sender = senderOf(4, clientContext(certificates_.ca(), "central.test", true));
    EXPECT_EQ(sender.send(paths, kType, true, 2, nullptr), Protocol::BATCH_SENT);
    server.join();
    EXPECT_EQ(taken(server).size(), paths.size());
    EXPECT_EQ(server.refusedHandshakes(), 0);
    // Twenty files over four connections: the first handshake is full and the three later ones
    // resume its session.
    EXPECT_EQ(server.resumedHandshakes(), 3);
    EXPECT_TRUE(present(paths).empty());
}

TEST_F(TlsSenderTest, AServerThatFailsACheckGetsNothingAndTheErrorSaysWhy) {
    struct Case {
        const char* name;
        const TestCertificates::Pair& identity;
        bool requiresCertificate;
        std::string trusted;
        std::string serverName;
        bool withCertificate;
        const char* why;
    };
    // Each case breaks one check: an expired server certificate, one from another CA, a client
    // trusting another CA, a wrong server name, and a client without the certificate the server
    // requires.
    const Case cases[] = {
        {"expired", certificates_.expired(), false, certificates_.ca(), "central.test", true, "expired certificate"},
        {"another CA", certificates_.foreignServer(), false, certificates_.ca(), "central.test", true, "unknown CA"},
        {"trusting another CA", certificates_.server(), false, certificates_.otherCa(), "central.test", true,
         "unknown CA"},
        {"a wrong name", certificates_.server(), false, certificates_.ca(), "elsewhere.test", true, "wrong name"},
        {"no certificate of its own", certificates_.server(), true, certificates_.ca(), "central.test", false,
         "the peer refused"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh directory per case, so no earlier case's files count.
        TempDir received;
        ScriptedServer server({}, received,
                              serverContext(c.identity, c.requiresCertificate ? certificates_.ca() : std::string()));
        upstream(server);
        // Cleared so that errorParameters sees only this case's error.
        setUp_.log().clear();
        const std::vector<std::string> paths = files(5);
        std::vector<std::string> acknowledged;
        // Every failed check ends the batch as BATCH_NO_CONNECTION with nothing offered,
        // acknowledged or deleted.
        EXPECT_EQ(senderOf(4, clientContext(c.trusted, c.serverName, c.withCertificate))
                      .send(paths, kType, true, 2, &acknowledged),
                  Protocol::BATCH_NO_CONNECTION);
        server.join();
        EXPECT_TRUE(server.offers().empty());
        EXPECT_TRUE(acknowledged.empty());
        EXPECT_EQ(present(paths).size(), paths.size());
        // The logged refusal has three parameters: the server address first and a reason text
        // third, which must contain the case's words.
        const std::vector<std::string> why = setUp_.errorParameters(ProtocolMessages::TLS_REFUSED);
        ASSERT_EQ(why.size(), 3u);
        EXPECT_EQ(why[0], "127.0.0.1");
        EXPECT_NE(why[2].find(c.why), std::string::npos) << why[2];
    }
}

}  // namespace
