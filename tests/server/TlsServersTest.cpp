// Tiers of server programs linked in TLS, with certificates made by the
// test: a central server's own TLS port, and HAProxy ending TLS in front of
// a plain central server.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "SeveralServers.h"
#include "platform/ProgramRun.h"
#include "platform/TlsConnection.h"
#include "platform/TlsContext.h"
#include "support/HttpGet.h"
#include "support/TestCertificates.h"

namespace {

using namespace UlmaroTest;

// A client of the TLS port from outside, made by the test: a TLS
// connection to 127.0.0.1 (from the address given), with or without a
// certificate of its own.
class OutsideClient {
public:
    OutsideClient(uint16_t port, const std::string& ca, const TestCertificates::Pair* identity,
                  uint32_t from = 0)
        : connection_(port, kFirstAddress, from) {
        Ulmaro::Platform::TlsSettings settings;
        settings.role = Ulmaro::Platform::TlsSettings::Role::Client;
        settings.caFile = ca;
        settings.peerName = "central.test";
        if (identity != nullptr) {
            settings.certificateFile = identity->certificate;
            settings.keyFile = identity->key;
        }
        std::string error;
        const auto context = Ulmaro::Platform::TlsContext::create(settings, error);
        if (!context) return;
        tls_ = std::make_unique<Ulmaro::Platform::TlsConnection>(context, connection_.fd());
        handshake_ = tls_->handshake(60000);
    }

    // Whether the server took the connection: the handshake, then a ping
    // answered (TLS 1.3 tells a refused client at its first read).
    bool pingAnswered() {
        if (!tls_ || handshake_ != 0) return false;
        size_t sent = 0;
        if (tls_->send("PING_REQ_____", 13, sent) != 0) return false;
        std::string reply;
        char buffer[13];
        while (reply.size() < sizeof buffer) {
            size_t got = 0;
            if (tls_->receive(buffer, sizeof buffer - reply.size(), got) != 0 || got == 0) break;
            reply.append(buffer, got);
        }
        return reply == "PING_ACK_____";
    }
    std::string peerSubject() const { return tls_ ? tls_->peerSubject() : std::string(); }

private:
    LoopbackClient connection_;
    std::unique_ptr<Ulmaro::Platform::TlsConnection> tls_;
    int32_t handshake_ = -1;
};

// A central server with a TLS port beside its plain one, requiring client
// certificates of the test's CA, its metrics page on; and an edge that
// forwards to that port. All on 127.0.0.1. The central server shows its own
// copies of the certificate and key, which a test may replace.
class TlsPortTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::vector<uint16_t> ports;
        while (ports.size() < 4) {
            const uint16_t port = unusedLoopbackPort();
            if (std::find(ports.begin(), ports.end(), port) == ports.end()) ports.push_back(port);
        }
        port_ = ports[0];
        tlsPort_ = ports[1];
        metricsPort_ = ports[2];
        edgePort_ = ports[3];
        inForce_ = {keys_.write("in-force.pem", TempDir::read(certificates_.server().certificate)),
                    keys_.write("in-force-key.pem", TempDir::read(certificates_.server().key))};
        ::chmod(inForce_.key.c_str(), 0600);
        central_ = layOut(trees_, "central", port_);
        edge_ = layOut(trees_, "edge", edgePort_);
        ASSERT_TRUE(central_->laidOut() && edge_->laidOut());
        ASSERT_TRUE(central_->replaceInConf("listen(String) = \"\"",
                                            "listen(String) = \"127.0.0.1:" + std::to_string(metricsPort_) +
                                                "\" {}\n    pages(String) = \"connections\""));
        ASSERT_TRUE(central_->setNetworkEntry("allow", "String", "127.0.0.1"));
        ASSERT_TRUE(serveTls(*central_, tlsPort_, inForce_, certificates_.ca()));
        ASSERT_TRUE(makeEdge(*edge_, "127.0.0.1", tlsPort_));
        ASSERT_TRUE(linkInTls(*edge_, certificates_.ca(), certificates_.client()));
        ASSERT_TRUE(central_->startServing(kFirstAddress, tlsPort_, kStartMs, "central")) << central_->errorText();
        // Both ports are bound before the start is over; the server may answer on one first.
        ASSERT_TRUE(eventually([&] { return answers(kFirstAddress, port_); }, kStartMs));
        ASSERT_TRUE(edge_->startServing(kFirstAddress, edgePort_, kStartMs, "edge")) << edge_->errorText();
    }

    void TearDown() override { stopInOrder({edge_.get(), central_.get()}); }

    // A series of the central server's metrics page; -1 when it is not there.
    double metric(const std::string& series) const {
        const std::string page = httpBody(httpGet(metricsPort_, "/metrics"));
        const size_t at = page.find("\n" + series + " ");
        return at == std::string::npos ? -1 : std::stod(page.substr(at + series.size() + 2));
    }
    // Waits until the central server's log holds the text once more than it did.
    bool logged(const std::string& text, int32_t before) const {
        return eventually([&] { return countInLog(*central_, text) > before; }, kStartMs);
    }

    TempDir keys_;
    TestCertificates certificates_{keys_.path()};
    TestCertificates::Pair inForce_;
    TempDir sources_;
    TempDir trees_;
    uint16_t port_ = 0;
    uint16_t tlsPort_ = 0;
    uint16_t metricsPort_ = 0;
    uint16_t edgePort_ = 0;
    std::unique_ptr<RunningServer> central_;
    std::unique_ptr<RunningServer> edge_;
};

TEST_F(TlsPortTest, EdgesForwardInTlsAndEveryPeerNotTrustedIsRefusedWithWhy) {
    const Batch forwarded(sources_, 1, 4, 25);
    {
        const UploadClient toEdge("127.0.0.1", edgePort_);
        ASSERT_TRUE(forwarded.upload(toEdge, 25, kDeliveryMs));
    }
    ASSERT_TRUE(forwardFrom(kFirstAddress, edgePort_, [&] { return countStored(*edge_) == 0; }));
    EXPECT_TRUE(storedOnce(forwarded, {central_.get()}));
    clearStored(*central_);
    // The logs say so: the central server's start names both ports, each line of a file stored there
    // names TLS and the edge's certificate, and the edge's run ends with one line of what it did.
    const std::string centralLog = central_->log();
    EXPECT_NE(centralLog.find(", port " + std::to_string(port_) + ", TLS port " + std::to_string(tlsPort_) + ", "),
              std::string::npos)
        << centralLog;
    const std::string edgeSubject = TestCertificates::subjectOf(certificates_.client().certificate);
    ASSERT_FALSE(edgeSubject.empty());
    EXPECT_EQ(countInLog(*central_, " tls=1 cert=\"" + edgeSubject + "\""), forwarded.size()) << centralLog;
    EXPECT_EQ(countInLog(*central_, " tls=0 "), 0) << centralLog;
    // Every file forwarded once, each "sendfiles" (one a type) in one line.
    uint64_t bytes = 0;
    for (const auto& [content, tag] : forwarded.contents()) bytes += content.size();
    const auto fieldOf = [](const std::string& line, const std::string& name) {
        const size_t at = line.find(" " + name + "=");
        return at == std::string::npos ? uint64_t{0} : std::stoull(line.substr(at + name.size() + 2));
    };
    const auto forwardLines = [&] {
        std::vector<std::string> lines;
        std::istringstream text(edge_->log());
        for (std::string line; std::getline(text, line);) {
            if (line.find(": forwarded type=") != std::string::npos) lines.push_back(line);
        }
        return lines;
    };
    uint64_t files = 0;
    EXPECT_TRUE(eventually(
        [&] {
            files = 0;
            for (const std::string& line : forwardLines()) files += fieldOf(line, "files");
            return files == static_cast<uint64_t>(forwarded.size());
        },
        kStartMs))
        << files << "\n" << edge_->log();
    uint64_t forwardedBytes = 0;
    for (const std::string& line : forwardLines()) {
        forwardedBytes += fieldOf(line, "bytes");
        EXPECT_GE(fieldOf(line, "connections"), 1u) << line;
        EXPECT_NE(line.find(" ms="), std::string::npos) << line;
        EXPECT_EQ(line.substr(line.size() - 11), " refusals=0") << line;
    }
    EXPECT_EQ(forwardedBytes, bytes);

    // Peers the central server cannot trust: each refused in the handshake,
    // logged with why, and nothing stored.
    struct Case {
        const char* name;
        const TestCertificates::Pair* identity;
        const char* why;
    };
    const Case cases[] = {
        {"a client without a certificate", nullptr, "no client certificate"},
        {"a certificate of another CA", &certificates_.foreignClient(), "unknown CA"},
        {"an expired certificate", &certificates_.expiredClient(), "expired certificate"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int32_t before = countInLog(*central_, c.why);
        OutsideClient client(tlsPort_, certificates_.ca(), c.identity);
        EXPECT_FALSE(client.pingAnswered());
        EXPECT_TRUE(logged(c.why, before)) << central_->log();
    }
    {
        // A plain agent on the TLS port.
        const Batch plain(sources_, 2, 1, 3);
        const int32_t before = countInLog(*central_, "the peer does not speak TLS");
        {
            const UploadClient onTheTlsPort("127.0.0.1", tlsPort_);
            EXPECT_FALSE(plain.upload(onTheTlsPort, 3, 1));
        }
        EXPECT_TRUE(logged("the peer does not speak TLS", before)) << central_->log();
    }
    // A peer outside the allow list is closed before its handshake, as on the plain port.
    if (hasLoopbackAddress(kSecondAddress)) {
        const int32_t before = countInLog(*central_, "are closed at once");
        OutsideClient outside(tlsPort_, certificates_.ca(), &certificates_.client(), kSecondAddress);
        EXPECT_FALSE(outside.pingAnswered());
        EXPECT_TRUE(logged("are closed at once", before));
    }
    // A client the central server trusts is served.
    OutsideClient trusted(tlsPort_, certificates_.ca(), &certificates_.client());
    EXPECT_TRUE(trusted.pingAnswered());
    // One that has said nothing yet is on the connections page, as TLS with its certificate's subject.
    const OutsideClient waiting(tlsPort_, certificates_.ca(), &certificates_.client());
    std::string page;
    EXPECT_TRUE(eventually(
        [&] {
            page = httpBody(httpGet(metricsPort_, "/connections"));
            return page.find("\"tls\" : true") != std::string::npos &&
                   page.find("\"cert\" : \"" + edgeSubject + "\"") != std::string::npos;
        },
        kStartMs))
        << page;

    // Edges that cannot trust the central server send nothing and say why.
    const std::pair<const char*, const char*> edgeCases[] = {{"trusting another CA", "unknown CA"},
                                                             {"a wrong name", "wrong name"}};
    int32_t round = 3;
    for (const auto& [name, reason] : edgeCases) {
        SCOPED_TRACE(name);
        // Named apart: clang 14 lets no lambda capture a structured binding.
        const char* const why = reason;
        const bool otherCa = std::string(name) == "trusting another CA";
        ASSERT_TRUE(linkInTls(*edge_, otherCa ? certificates_.otherCa() : certificates_.ca(), certificates_.client()));
        ASSERT_TRUE(edge_->setNetworkEntry("server-name", "String", otherCa ? "127.0.0.1" : "localhost"));
        ASSERT_TRUE(reload(*edge_));
        const Batch kept(sources_, round++, 1, 5);
        {
            const UploadClient toEdge("127.0.0.1", edgePort_);
            ASSERT_TRUE(kept.upload(toEdge, 5, kDeliveryMs));
        }
        const int32_t before = countInLog(*edge_, why);
        ASSERT_TRUE(startFirstJob(kFirstAddress, edgePort_));
        EXPECT_TRUE(eventually([&] { return countInLog(*edge_, why) > before; }, kStartMs)) << edge_->log();
        EXPECT_EQ(countStored(*edge_), static_cast<size_t>(kept.size()));
        clearStored(*edge_);
    }
    EXPECT_EQ(countStored(*central_), 0u);

    EXPECT_GE(metric("ulmaro_tls_handshakes_total"), 2);
    for (const char* reason : {"no_certificate", "unknown_ca", "expired", "not_tls"}) {
        EXPECT_GE(metric(std::string("ulmaro_tls_handshake_failures_total{reason=\"") + reason + "\"}"), 1) << reason;
    }
}

TEST_F(TlsPortTest, AfterSighupNewConnectionsGetTheNewCertificateAndABadFileIsRefused) {
    EXPECT_EQ(OutsideClient(tlsPort_, certificates_.ca(), &certificates_.client()).peerSubject(), "CN=central.test");
    std::filesystem::copy_file(certificates_.renewed().certificate, inForce_.certificate,
                               std::filesystem::copy_options::overwrite_existing);
    std::filesystem::copy_file(certificates_.renewed().key, inForce_.key,
                               std::filesystem::copy_options::overwrite_existing);
    OutsideClient before(tlsPort_, certificates_.ca(), &certificates_.client());
    ASSERT_TRUE(reload(*central_));
    EXPECT_EQ(OutsideClient(tlsPort_, certificates_.ca(), &certificates_.client()).peerSubject(),
              "CN=renewed.central.test");
    // A connection open before keeps what it got.
    EXPECT_EQ(before.peerSubject(), "CN=central.test");
    EXPECT_TRUE(before.pingAnswered());

    // A certificate that is none: refused with an ERROR, the one in force stays.
    std::ofstream(inForce_.certificate, std::ios::trunc) << "not a certificate\n";
    const int32_t errors = countInLog(*central_, "cannot be used");
    ASSERT_TRUE(reload(*central_));
    EXPECT_GT(countInLog(*central_, "cannot be used"), errors) << central_->log();
    // Each reload that keeps it says so again, as its line points to the ERROR.
    const int32_t again = countInLog(*central_, "cannot be used");
    ASSERT_TRUE(reload(*central_));
    EXPECT_GT(countInLog(*central_, "cannot be used"), again) << central_->log();
    OutsideClient after(tlsPort_, certificates_.ca(), &certificates_.client());
    EXPECT_EQ(after.peerSubject(), "CN=renewed.central.test");
    EXPECT_TRUE(after.pingAnswered());
}

// The openssl command as an outside client: the version spoken, the chain
// shown and its check; a client that offers no more than TLS 1.1 is refused.
TEST_F(TlsPortTest, OpensslSeesTls13AndTheChainOfTheTestsCa) {
    const auto sClient = [&](const std::string& options) {
        const std::string output = trees_.file("s_client.out");
        int32_t exitCode = -1;
        Ulmaro::Platform::runProgram(
            {"/bin/sh", "-c",
             "exec openssl s_client -connect \"127.0.0.1:$0\" -CAfile \"$1\" -cert \"$2\" -key \"$3\" "
             "-verify_hostname central.test -verify_return_error -showcerts $4 </dev/null >\"$5\" 2>&1",
             std::to_string(tlsPort_), certificates_.ca(), certificates_.client().certificate,
             certificates_.client().key, options, output},
            exitCode);
        return RunningServer::read(output);
    };
    const std::string modern = sClient("");
    EXPECT_NE(modern.find("New, TLSv1.3, Cipher is"), std::string::npos) << modern;
    EXPECT_NE(modern.find("Verify return code: 0 (ok)"), std::string::npos) << modern;
    const size_t leaf = modern.find("0 s:CN = central.test");
    EXPECT_NE(leaf, std::string::npos) << modern;
    EXPECT_NE(modern.find("i:CN = Test CA", leaf), std::string::npos) << modern;
    // TLS 1.2 is the lowest the default lets in; the client is made to offer
    // TLS 1.1, which its own defaults forbid, so that the server decides.
    const std::string tls12 = sClient("-tls1_2");
    EXPECT_NE(tls12.find("New, TLSv1.2, Cipher is"), std::string::npos) << tls12;
    const int32_t before = countInLog(*central_, "no TLS version or cipher both sides speak");
    const std::string tls11 = sClient("-tls1_1 -cipher DEFAULT@SECLEVEL=0");
    EXPECT_EQ(tls11.find("New, TLSv1.1"), std::string::npos) << tls11;
    EXPECT_TRUE(logged("no TLS version or cipher both sides speak", before)) << central_->log();
}

// The shipped example of HAProxy ending TLS (dist/examples/haproxy-tls.cfg)
// in front of a central server's plain port, all on 127.0.0.1: an edge
// forwards to the balancer's TLS port, agents upload through its plain one.
class BalancerTlsTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::access(Balancer::kProgram, X_OK) != 0) {
            GTEST_SKIP() << Balancer::kProgram << " is missing: scripts/install-deps installs HAProxy";
        }
        // HAProxy takes the certificate and its key from one file.
        const std::string bundle = keys_.write("central.pem", TempDir::read(certificates_.server().certificate) +
                                                                  TempDir::read(certificates_.server().key));
        ::chmod(bundle.c_str(), 0600);
        std::vector<uint16_t> ports;
        while (ports.size() < 4) {
            const uint16_t port = unusedLoopbackPort();
            if (std::find(ports.begin(), ports.end(), port) == ports.end()) ports.push_back(port);
        }
        const uint16_t centralPort = ports[0];
        edgePort_ = ports[1];
        tlsFront_ = ports[2];
        agentsFront_ = ports[3];
        central_ = layOut(trees_, "central", centralPort);
        edge_ = layOut(trees_, "edge", edgePort_);
        ASSERT_TRUE(central_->laidOut() && edge_->laidOut());
        ASSERT_TRUE(central_->setNetworkEntry("allow", "String", "127.0.0.1"));
        // The balancer's certificate carries the address the edge reaches it at.
        ASSERT_TRUE(makeEdge(*edge_, "127.0.0.1", tlsFront_));
        ASSERT_TRUE(linkInTls(*edge_, certificates_.ca(), certificates_.client()));
        ASSERT_TRUE(central_->startServing(kFirstAddress, centralPort, kStartMs, "central")) << central_->errorText();
        ASSERT_TRUE(edge_->startServing(kFirstAddress, edgePort_, kStartMs, "edge")) << edge_->errorText();
        const std::string central = "127.0.0.1:" + std::to_string(centralPort);
        balancer_ = std::make_unique<Balancer>(
            trees_, "haproxy-tls.cfg",
            Balancer::Replacements{
                {"0.0.0.0:27443", "127.0.0.1:" + std::to_string(tlsFront_)},
                {"/etc/haproxy/ulmaro/central.pem", bundle},
                {"/etc/haproxy/ulmaro/edges-ca.pem", certificates_.ca()},
                {"0.0.0.0:27070", "127.0.0.1:" + std::to_string(agentsFront_)},
                {"10.0.0.11:27070", central},
                {"10.0.0.12:27070", central},
            },
            tlsFront_);
        ASSERT_TRUE(balancer_->started()) << RunningServer::read(trees_.file("haproxy.log"));
    }

    void TearDown() override {
        balancer_.reset();
        stopInOrder({edge_.get(), central_.get()});
    }

    // Uploads the batch to the edge and asks it to forward until nothing is left there.
    bool forwardThroughTheBalancer(const Batch& batch) {
        {
            const UploadClient toEdge("127.0.0.1", edgePort_);
            if (!batch.upload(toEdge, 25, kDeliveryMs)) return false;
        }
        return forwardFrom(kFirstAddress, edgePort_, [&] { return countStored(*edge_) == 0; });
    }

    TempDir keys_;
    TestCertificates certificates_{keys_.path()};
    TempDir sources_;
    TempDir trees_;
    uint16_t edgePort_ = 0;
    uint16_t tlsFront_ = 0;
    uint16_t agentsFront_ = 0;
    std::unique_ptr<RunningServer> central_;
    std::unique_ptr<RunningServer> edge_;
    std::unique_ptr<Balancer> balancer_;
};

TEST_F(BalancerTlsTest, EdgesComeInTlsAndAgentsInClearAndAnEdgeTheBalancerRefusesSendsNothing) {
    const Batch forwarded(sources_, 1, 4, 25);
    ASSERT_TRUE(forwardThroughTheBalancer(forwarded)) << countStored(*edge_) << " left at the edge";
    EXPECT_TRUE(storedOnce(forwarded, {central_.get()}));

    // Agents behind the balancer speak the protocol in clear.
    const Batch agents(sources_, 2, 2, 10);
    {
        const UploadClient throughTheBalancer("127.0.0.1", agentsFront_);
        ASSERT_TRUE(agents.upload(throughTheBalancer, 10, kDeliveryMs));
    }
    EXPECT_EQ(static_cast<int32_t>(storedOf(agents, {central_.get()}).copies.size()), agents.size());
    clearStored(*central_);

    // Each refusal keeps every file at the edge and says why.
    struct Case {
        const char* name;
        std::string ca;
        std::string serverName;
        const TestCertificates::Pair& identity;
        const char* why;
    };
    const Case cases[] = {
        {"a certificate of another CA", certificates_.ca(), "127.0.0.1", certificates_.foreignClient(),
         "is refused: the peer refused"},
        {"trusting another CA", certificates_.otherCa(), "127.0.0.1", certificates_.client(), "unknown CA"},
        {"reaching it under a name its certificate lacks", certificates_.ca(), "localhost", certificates_.client(),
         "wrong name"},
    };
    int32_t round = 3;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(linkInTls(*edge_, c.ca, c.identity));
        ASSERT_TRUE(edge_->setNetworkEntry("server-name", "String", c.serverName));
        ASSERT_TRUE(reload(*edge_));
        const Batch kept(sources_, round++, 1, 5);
        {
            const UploadClient toEdge("127.0.0.1", edgePort_);
            ASSERT_TRUE(kept.upload(toEdge, 5, kDeliveryMs));
        }
        const int32_t before = countInLog(*edge_, c.why);
        ASSERT_TRUE(startFirstJob(kFirstAddress, edgePort_));
        EXPECT_TRUE(eventually([&] { return countInLog(*edge_, c.why) > before; }, kStartMs)) << edge_->log();
        EXPECT_EQ(countStored(*edge_), static_cast<size_t>(kept.size()));
        EXPECT_EQ(countStored(*central_), 0u);
        clearStored(*edge_);
    }
}

}  // namespace
