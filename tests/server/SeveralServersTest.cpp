// Several server programs on one machine, each in a tree laid out by
// scripts/layout: an edge server that forwards what it receives to a central
// server, and two servers behind a load balancer.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "SeveralServers.h"
#include "support/EdgeConfiguration.h"

namespace {

using namespace UlmaroTest;

// How the edge reaches the central server.
enum class Link { Plain, Tls };

// An edge server on 127.0.0.1 and a central server on 127.0.0.2, on the same
// port. The edge keeps each file's tag in its name and runs the shipped
// forwarding job, which the test starts by request; the central lets in
// only the edge. In TLS the central server takes TLS only, on a port of its
// own, and requires the edge's certificate; the edge checks the central's.
class TwoTierTest : public ::testing::TestWithParam<Link> {
protected:
    void SetUp() override {
        if (!UlmaroTest::hasLoopbackAddress(kSecondAddress)) {
            GTEST_SKIP() << "127.0.0.2 cannot be bound here: the loopback range is not routed to this host";
        }
        port_ = UlmaroTest::unusedLoopbackPort();
        centralPort_ = port_;
        central_ = layOut(trees_, "central", port_);
        edge_ = layOut(trees_, "edge", port_);
        ASSERT_TRUE(central_->laidOut() && edge_->laidOut());
        ASSERT_TRUE(central_->setNetworkEntry("listen-address", "String", "127.0.0.2"));
        ASSERT_TRUE(central_->setNetworkEntry("allow", "String", "127.0.0.1"));
        ASSERT_TRUE(central_->setNetworkEntry("control-allow", "String", "127.0.0.1"));
        ASSERT_TRUE(edge_->setNetworkEntry("listen-address", "String", "127.0.0.1"));
        if (GetParam() == Link::Tls) {
            certificates_ = std::make_unique<TestCertificates>(keys_.path());
            while (centralPort_ == port_) centralPort_ = UlmaroTest::unusedLoopbackPort();
            ASSERT_TRUE(central_->setNetworkEntry("server-port", "NetworkPort", "0"));
            ASSERT_TRUE(serveTls(*central_, centralPort_, certificates_->server(), certificates_->ca()));
            ASSERT_TRUE(linkInTls(*edge_, certificates_->ca(), certificates_->client()));
        }
        ASSERT_TRUE(makeEdge(*edge_, "127.0.0.2", centralPort_));
        ASSERT_TRUE(central_->startServing(kSecondAddress, centralPort_, kStartMs, "central")) << central_->errorText();
        ASSERT_TRUE(edge_->startServing(kFirstAddress, port_, kStartMs, "edge")) << edge_->errorText();
        uploader_ = std::make_unique<UlmaroTest::UploadClient>("127.0.0.1", port_);
    }

    void TearDown() override {
        uploader_.reset();
        stopInOrder({edge_.get(), central_.get()});
    }

    bool forwardUntil(const std::function<bool()>& condition) { return forwardFrom(kFirstAddress, port_, condition); }

    TempDir keys_;
    std::unique_ptr<TestCertificates> certificates_;
    TempDir sources_;
    TempDir trees_;
    uint16_t port_ = 0;
    // Where the edge reaches the central server.
    uint16_t centralPort_ = 0;
    std::unique_ptr<RunningServer> central_;
    std::unique_ptr<RunningServer> edge_;
    std::unique_ptr<UlmaroTest::UploadClient> uploader_;
};

TEST_P(TwoTierTest, EveryFileReachesTheCentralServerOnceAndAKilledCentralLosesNothing) {
    // 20 clients upload 1,000 files to the edge, which forwards them.
    const Batch first(sources_, 1, 20, 50);
    ASSERT_TRUE(first.upload(*uploader_, 25, kDeliveryMs));
    ASSERT_EQ(countStored(*edge_), static_cast<size_t>(first.size()));
    ASSERT_TRUE(forwardUntil([&] { return countStored(*edge_) == 0; })) << countStored(*edge_) << " left at the edge";
    EXPECT_TRUE(storedOnce(first, {central_.get()}));
    clearStored(*central_);

    // The central server is killed in the middle of a forward and started again.
    const Batch second(sources_, 2, 20, 25);
    ASSERT_TRUE(second.upload(*uploader_, 25, kDeliveryMs));
    ASSERT_TRUE(forwardUntil([&] { return countStored(*central_) >= 100; }));
    central_->signal(SIGKILL);
    ASSERT_TRUE(central_->waitForExit(kStopMs).has_value());
    const size_t left = countStored(*edge_);
    EXPECT_GT(left, 0u) << "the forward was over before the kill";
    ASSERT_TRUE(central_->startServing(kSecondAddress, centralPort_, kStartMs, "restarted")) << central_->errorText();
    ASSERT_TRUE(forwardUntil([&] { return countStored(*edge_) == 0; })) << countStored(*edge_) << " left at the edge";
    const Stored after = storedOf(second, {central_.get()});
    EXPECT_EQ(static_cast<int32_t>(after.copies.size()), second.size());
    EXPECT_EQ(after.foreign, 0);
    EXPECT_EQ(after.misplaced, 0);
    // At least once: a file the central server had stored, but not yet
    // acknowledged, when it died is sent again.
    RecordProperty("duplicates_after_kill", after.duplicates());
    std::cout << "Forwarded " << first.size() << " files, then " << second.size()
              << " with the central server killed after " << (second.size() - static_cast<int32_t>(left))
              << " had left the edge: " << after.duplicates() << " duplicate(s)\n";
}

INSTANTIATE_TEST_SUITE_P(Links, TwoTierTest, ::testing::Values(Link::Plain, Link::Tls),
                         [](const ::testing::TestParamInfo<Link>& info) {
                             return info.param == Link::Plain ? "Plain" : "Tls";
                         });

}  // namespace

namespace {

// Two servers behind the balancer, each letting in only the balancer.
class LoadBalancerTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::access(Balancer::kProgram, X_OK) != 0) {
            GTEST_SKIP() << Balancer::kProgram << " is missing: scripts/install-deps installs HAProxy";
        }
        const uint16_t front = UlmaroTest::unusedLoopbackPort();
        for (const char* name : {"one", "two"}) {
            uint16_t port = UlmaroTest::unusedLoopbackPort();
            while (port == front || (!ports_.empty() && port == ports_[0])) {
                port = UlmaroTest::unusedLoopbackPort();
            }
            ports_.push_back(port);
            servers_.push_back(layOut(trees_, name, port));
            RunningServer& server = *servers_.back();
            ASSERT_TRUE(server.laidOut());
            ASSERT_TRUE(server.setNetworkEntry("listen-address", "String", "127.0.0.1"));
            ASSERT_TRUE(server.setNetworkEntry("allow", "String", "127.0.0.1"));
            ASSERT_TRUE(server.startServing(kFirstAddress, port, kStartMs, name)) << server.errorText();
        }
        balancer_ = std::make_unique<Balancer>(trees_, "haproxy.cfg",
                                               Balancer::Replacements{
                                                   {"bind 0.0.0.0:27070", "bind 127.0.0.1:" + std::to_string(front)},
                                                   {"10.0.0.11:27070", "127.0.0.1:" + std::to_string(ports_[0])},
                                                   {"10.0.0.12:27070", "127.0.0.1:" + std::to_string(ports_[1])},
                                               },
                                               front);
        ASSERT_TRUE(balancer_->started()) << RunningServer::read(trees_.file("haproxy.log"));
        uploader_ = std::make_unique<UlmaroTest::UploadClient>("127.0.0.1", front);
    }

    void TearDown() override {
        uploader_.reset();
        balancer_.reset();
        std::vector<RunningServer*> servers;
        for (const auto& server : servers_) servers.push_back(server.get());
        stopInOrder(servers);
    }

    std::vector<const RunningServer*> servers() const { return {servers_[0].get(), servers_[1].get()}; }

    TempDir sources_;
    TempDir trees_;
    std::vector<uint16_t> ports_;
    std::vector<std::unique_ptr<RunningServer>> servers_;
    std::unique_ptr<Balancer> balancer_;
    std::unique_ptr<UlmaroTest::UploadClient> uploader_;
};

TEST_F(LoadBalancerTest, EveryAcknowledgedFileLandsOnceAndAKilledServerLosesNone) {
    // 50 clients upload 100 files each through the balancer, 20 a connection.
    const Batch first(sources_, 1, 50, 100);
    ASSERT_TRUE(first.upload(*uploader_, 20, kDeliveryMs));
    EXPECT_TRUE(storedOnce(first, servers()));
    // Both took their share.
    EXPECT_GT(countStored(*servers_[0]), 0u);
    EXPECT_GT(countStored(*servers_[1]), 0u);
    for (const RunningServer* server : servers()) clearStored(*server);

    // One server killed in the middle: the clients' retries go to the other.
    const Batch second(sources_, 2, 50, 100);
    std::thread killer([&] {
        UlmaroTest::eventually([&] { return countStored(*servers_[0]) >= 200; }, kDeliveryMs, kListingStepMs);
        servers_[0]->signal(SIGKILL);
    });
    const bool acknowledged = second.upload(*uploader_, 20, kDeliveryMs);
    killer.join();
    ASSERT_TRUE(acknowledged);
    EXPECT_TRUE(servers_[0]->waitForExit(kStopMs).has_value());
    // Every file was acknowledged, and every one is on one of the disks.
    const Stored after = storedOf(second, servers());
    EXPECT_EQ(static_cast<int32_t>(after.copies.size()), second.size());
    EXPECT_EQ(after.foreign, 0);
    EXPECT_EQ(after.misplaced, 0);
    RecordProperty("duplicates_after_kill", after.duplicates());
    std::cout << "Balanced " << first.size() << " files, then " << second.size()
              << " with a server killed: " << after.duplicates() << " duplicate(s)\n";
}

}  // namespace
