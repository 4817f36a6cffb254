// Tiers of server programs linked in TLS, with certificates made by the
// test: HAProxy ending TLS in front of a plain central server.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "SeveralServers.h"
#include "support/TestCertificates.h"

namespace {

using namespace UlmaroTest;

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
                {"0.0.0.0:47443", "127.0.0.1:" + std::to_string(tlsFront_)},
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
    const Stored arrived = storedOf(forwarded, {central_.get()});
    EXPECT_EQ(static_cast<int32_t>(arrived.copies.size()), forwarded.size());
    EXPECT_EQ(arrived.duplicates(), 0);
    EXPECT_EQ(arrived.foreign, 0);
    EXPECT_EQ(arrived.misplaced, 0);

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
