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

#include "support/EdgeConfiguration.h"
#include "support/RunningServer.h"
#include "support/SocketPair.h"
#include "support/TempDir.h"
#include "support/UploadClient.h"

namespace {

using UlmaroTest::RunningServer;
using UlmaroTest::TempDir;

constexpr uint32_t kFirstAddress = 0x7F000001u;
constexpr uint32_t kSecondAddress = 0x7F000002u;
// Generous: a sanitizer build on a busy machine.
constexpr int32_t kStartMs = 120000;
constexpr int32_t kStopMs = 60000;
constexpr int32_t kDeliveryMs = 15 * 60 * 1000;
// A client's pause before it sends again what was not acknowledged.
constexpr int32_t kRetryStepMs = 100;

// The tags the clients upload, by client; one of them goes to the archiver's directory.
const char* const kTags[] = {"FL_TY_W2K_PRC", "FL_TY_SAR____", "FL_TY_FLEXLOG", "FL_TY_W2K_AIV"};

bool isArchiverTag(const std::string& tag) { return tag == "FL_TY_FLEXLOG"; }

// The files of a run of clients: each its own content, so that every stored
// copy maps back to the file it came from.
class Batch {
public:
    Batch(const TempDir& dir, int32_t round, int32_t clients, int32_t filesPerClient)
        : clients_(clients), files_(filesPerClient) {
        for (int32_t client = 0; client < clients; ++client) {
            std::vector<std::string> paths;
            for (int32_t file = 0; file < filesPerClient; ++file) {
                std::string content = "round " + std::to_string(round) + " client " + std::to_string(client) +
                                      " file " + std::to_string(file) + "\n";
                const size_t size = 64 + static_cast<size_t>((client * 7919 + file * 104729) % 900);
                while (content.size() < size) content += static_cast<char>('a' + (content.size() * 31 + file) % 26);
                paths.push_back(dir.write("round" + std::to_string(round) + "/c" + std::to_string(client) + "/f" +
                                              std::to_string(file),
                                          content));
                tagOf_[content] = kTags[client % 4];
            }
            paths_.push_back(std::move(paths));
        }
    }

    int32_t size() const { return clients_ * files_; }
    const std::string& tagOf(const std::string& content) const { return tagOf_.at(content); }
    bool holds(const std::string& content) const { return tagOf_.count(content) != 0; }
    const std::map<std::string, std::string>& contents() const { return tagOf_; }

    // Each client uploads its files in batches, in protocol version 2, and
    // uploads again what was not acknowledged (a sender deletes what was),
    // until all were or the time is up. True when every file was acknowledged.
    bool upload(const UlmaroTest::UploadClient& uploader, int32_t perConnection, int32_t milliseconds) const {
        std::vector<std::thread> clients;
        std::atomic<int32_t> unfinished{0};
        for (int32_t client = 0; client < clients_; ++client) {
            clients.emplace_back([&, client] {
                const bool done = UlmaroTest::eventually(
                    [&] {
                        std::vector<std::string> left;
                        for (const std::string& path : paths_[client]) {
                            if (std::filesystem::exists(path)) left.push_back(path);
                        }
                        const size_t step = static_cast<size_t>(perConnection);
                        for (size_t at = 0; at < left.size(); at += step) {
                            const std::vector<std::string> some(left.begin() + static_cast<std::ptrdiff_t>(at),
                                                                left.begin() + static_cast<std::ptrdiff_t>(
                                                                                   std::min(left.size(), at + step)));
                            uploader.upload(some, kTags[client % 4], 2, true);
                        }
                        return std::none_of(paths_[client].begin(), paths_[client].end(),
                                            [](const std::string& path) { return std::filesystem::exists(path); });
                    },
                    milliseconds, kRetryStepMs);
                if (!done) ++unfinished;
            });
        }
        for (std::thread& client : clients) client.join();
        return unfinished.load() == 0;
    }

private:
    const int32_t clients_;
    const int32_t files_;
    std::vector<std::vector<std::string>> paths_;
    std::map<std::string, std::string> tagOf_;
};

// What servers stored of a batch: the copies of each of its files.
struct Stored {
    std::map<std::string, int32_t> copies;
    int32_t foreign = 0;
    int32_t misplaced = 0;

    int32_t total() const {
        int32_t sum = 0;
        for (const auto& [content, count] : copies) sum += count;
        return sum;
    }
    int32_t duplicates() const { return total() - static_cast<int32_t>(copies.size()); }
};

// Reads every file stored below the incoming directories: each must be a
// file of the batch, byte for byte, under the name and in the directory of
// its tag ("archiver/archiver-…" for the archiver's, "data-…" else).
Stored storedOf(const Batch& batch, const std::vector<const RunningServer*>& servers) {
    Stored stored;
    for (const RunningServer* server : servers) {
        for (const std::string& name : UlmaroTest::storedFiles(server->incoming())) {
            const std::string content = RunningServer::read(server->incoming() + name);
            if (!batch.holds(content)) {
                ++stored.foreign;
                continue;
            }
            ++stored.copies[content];
            const bool archiver = isArchiverTag(batch.tagOf(content));
            if (name.rfind(archiver ? "archiver/archiver-" : "data-", 0) != 0) ++stored.misplaced;
        }
    }
    return stored;
}

size_t countStored(const RunningServer& server) { return UlmaroTest::countStoredFiles(server.incoming()); }

// The step of waits that list the servers' directories.
constexpr int32_t kListingStepMs = 100;

void clearStored(const RunningServer& server) {
    for (const std::string& name : UlmaroTest::storedFiles(server.incoming())) {
        std::filesystem::remove(server.incoming() + name);
    }
}

// A tree of the program for one server, its metrics pages off (the servers
// of a test share a port on different addresses, and so would their pages).
std::unique_ptr<RunningServer> layOut(const TempDir& dir, const std::string& name, uint16_t port) {
    auto tree = std::make_unique<RunningServer>(ULMARO_SOURCE_DIR, ULMARO_SERVER_PROGRAM, dir.file(name), port);
    if (tree->laidOut()) tree->switchMetricsOff();
    return tree;
}

// An edge server on 127.0.0.1 and a central server on 127.0.0.2, on the same
// port. The edge keeps each file's tag in its name and runs the shipped
// forwarding job, which the test starts by request; the central lets in
// only the edge.
class TwoTierTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!UlmaroTest::hasLoopbackAddress(kSecondAddress)) {
            GTEST_SKIP() << "127.0.0.2 cannot be bound here: the loopback range is not routed to this host";
        }
        port_ = UlmaroTest::unusedLoopbackPort();
        central_ = layOut(trees_, "central", port_);
        edge_ = layOut(trees_, "edge", port_);
        ASSERT_TRUE(central_->laidOut() && edge_->laidOut());
        ASSERT_TRUE(central_->setNetworkEntry("listen-address", "String", "127.0.0.2"));
        ASSERT_TRUE(central_->setNetworkEntry("allow", "String", "127.0.0.1"));
        ASSERT_TRUE(central_->setNetworkEntry("control-allow", "String", "127.0.0.1"));
        ASSERT_TRUE(edge_->setNetworkEntry("listen-address", "String", "127.0.0.1"));
        ASSERT_TRUE(edge_->setNetworkEntry("server-name", "String", "127.0.0.2"));
        ASSERT_TRUE(edge_->setNetworkEntry("upstream-port", "NetworkPort", std::to_string(port_)));
        ASSERT_TRUE(edge_->replaceInConf(UlmaroTest::EdgeConfiguration::kShippedSaveIncoming,
                                         UlmaroTest::EdgeConfiguration::saveIncoming()));
        std::filesystem::copy_file(std::string(ULMARO_SOURCE_DIR) + "/dist/examples/forward.jobs",
                                   edge_->configuration() + "forward.jobs");
        ASSERT_TRUE(edge_->replaceInConf(UlmaroTest::EdgeConfiguration::kShippedJobs,
                                         UlmaroTest::EdgeConfiguration::jobs()));
        ASSERT_TRUE(central_->startServing(kSecondAddress, port_, kStartMs, "central")) << central_->errorText();
        ASSERT_TRUE(edge_->startServing(kFirstAddress, port_, kStartMs, "edge")) << edge_->errorText();
        uploader_ = std::make_unique<UlmaroTest::UploadClient>("127.0.0.1", port_);
    }

    void TearDown() override {
        uploader_.reset();
        for (RunningServer* server : {edge_.get(), central_.get()}) {
            if (server == nullptr || !server->isRunning()) continue;
            server->signal(SIGTERM);
            EXPECT_EQ(server->waitForExit(kStopMs), std::optional<int32_t>(0)) << server->root();
        }
    }

    // Asks the edge for a run of the forwarding job every two seconds (one
    // already going ends the new one at once) until the condition holds.
    bool forwardUntil(const std::function<bool()>& condition) {
        auto lastStart = std::chrono::steady_clock::now() - std::chrono::seconds(10);
        return UlmaroTest::eventually(
            [&] {
                if (std::chrono::steady_clock::now() - lastStart >= std::chrono::seconds(2)) {
                    UlmaroTest::startFirstJob(kFirstAddress, port_);
                    lastStart = std::chrono::steady_clock::now();
                }
                return condition();
            },
            kDeliveryMs, kListingStepMs);
    }

    TempDir sources_;
    TempDir trees_;
    uint16_t port_ = 0;
    std::unique_ptr<RunningServer> central_;
    std::unique_ptr<RunningServer> edge_;
    std::unique_ptr<UlmaroTest::UploadClient> uploader_;
};

TEST_F(TwoTierTest, EveryFileReachesTheCentralServerOnceAndAKilledCentralLosesNothing) {
    // 20 clients upload 1,000 files to the edge, which forwards them.
    const Batch first(sources_, 1, 20, 50);
    ASSERT_TRUE(first.upload(*uploader_, 25, kDeliveryMs));
    ASSERT_EQ(countStored(*edge_), static_cast<size_t>(first.size()));
    ASSERT_TRUE(forwardUntil([&] { return countStored(*edge_) == 0; })) << countStored(*edge_) << " left at the edge";
    const Stored delivered = storedOf(first, {central_.get()});
    EXPECT_EQ(static_cast<int32_t>(delivered.copies.size()), first.size());
    EXPECT_EQ(delivered.duplicates(), 0);
    EXPECT_EQ(delivered.foreign, 0);
    EXPECT_EQ(delivered.misplaced, 0);
    clearStored(*central_);

    // The central server is killed in the middle of a forward and started again.
    const Batch second(sources_, 2, 20, 25);
    ASSERT_TRUE(second.upload(*uploader_, 25, kDeliveryMs));
    ASSERT_TRUE(forwardUntil([&] { return countStored(*central_) >= 100; }));
    central_->signal(SIGKILL);
    ASSERT_TRUE(central_->waitForExit(kStopMs).has_value());
    const size_t left = countStored(*edge_);
    EXPECT_GT(left, 0u) << "the forward was over before the kill";
    ASSERT_TRUE(central_->startServing(kSecondAddress, port_, kStartMs, "restarted")) << central_->errorText();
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

}  // namespace

namespace {

// The balancer from the shipped example, HAProxy in TCP mode, on loopback:
// its own port in front, the servers' ports behind.
class Balancer {
public:
    static constexpr const char* kProgram = "/usr/sbin/haproxy";

    Balancer(const TempDir& dir, uint16_t front, uint16_t first, uint16_t second) {
        std::string text = RunningServer::read(std::string(ULMARO_SOURCE_DIR) + "/dist/examples/haproxy.cfg");
        const std::pair<std::string, std::string> replacements[] = {
            {"bind 0.0.0.0:47070", "bind 127.0.0.1:" + std::to_string(front)},
            {"10.0.0.11:47070", "127.0.0.1:" + std::to_string(first)},
            {"10.0.0.12:47070", "127.0.0.1:" + std::to_string(second)},
        };
        for (const auto& [from, to] : replacements) {
            const size_t at = text.find(from);
            if (at == std::string::npos) return;
            text.replace(at, from.size(), to);
        }
        const std::string configuration = dir.write("haproxy.cfg", text);
        // In the foreground, ended with the test.
        started_ = Ulmaro::Platform::ChildProcess::spawn(
                       {"/bin/sh", "-c", "exec \"$0\" -db -f \"$1\" >\"$2\" 2>&1", kProgram, configuration,
                        dir.file("haproxy.log")},
                       false, child_) == 0 &&
                   UlmaroTest::eventually([&] { return UlmaroTest::answers(kFirstAddress, front) || !isRunning(); },
                                         kStartMs) &&
                   isRunning();
    }
    ~Balancer() {
        child_.sendSignal(SIGTERM);
        if (!UlmaroTest::eventually([this] { return !isRunning(); }, kStopMs)) child_.sendSignal(SIGKILL);
    }
    Balancer(const Balancer&) = delete;
    Balancer& operator=(const Balancer&) = delete;

    bool started() const { return started_; }

private:
    bool isRunning() const {
        bool running = false;
        int32_t code = -1;
        return child_.readExitCode(running, code) == 0 && running;
    }

    Ulmaro::Platform::ChildProcess child_;
    bool started_ = false;
};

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
        balancer_ = std::make_unique<Balancer>(trees_, front, ports_[0], ports_[1]);
        ASSERT_TRUE(balancer_->started()) << RunningServer::read(trees_.file("haproxy.log"));
        uploader_ = std::make_unique<UlmaroTest::UploadClient>("127.0.0.1", front);
    }

    void TearDown() override {
        uploader_.reset();
        balancer_.reset();
        for (const auto& server : servers_) {
            if (!server->isRunning()) continue;
            server->signal(SIGTERM);
            EXPECT_EQ(server->waitForExit(kStopMs), std::optional<int32_t>(0)) << server->root();
        }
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
    const Stored stored = storedOf(first, servers());
    EXPECT_EQ(static_cast<int32_t>(stored.copies.size()), first.size());
    EXPECT_EQ(stored.duplicates(), 0);
    EXPECT_EQ(stored.foreign, 0);
    EXPECT_EQ(stored.misplaced, 0);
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
