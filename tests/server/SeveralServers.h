#pragma once

// What the end-to-end tests of several server programs share: the clients'
// files and what the servers stored of them, the trees of the servers, and
// HAProxy in front of them.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/ChildProcess.h"
#include "support/EdgeConfiguration.h"
#include "support/RunningServer.h"
#include "support/SocketPair.h"
#include "support/TempDir.h"
#include "support/TestCertificates.h"
#include "support/UploadClient.h"

namespace UlmaroTest {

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

inline bool isArchiverTag(const std::string& tag) { return tag == "FL_TY_FLEXLOG"; }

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
    bool upload(const UploadClient& uploader, int32_t perConnection, int32_t milliseconds) const {
        std::vector<std::thread> clients;
        std::atomic<int32_t> unfinished{0};
        for (int32_t client = 0; client < clients_; ++client) {
            clients.emplace_back([&, client] {
                const bool done = eventually(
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
inline Stored storedOf(const Batch& batch, const std::vector<const RunningServer*>& servers) {
    Stored stored;
    for (const RunningServer* server : servers) {
        for (const std::string& name : storedFiles(server->incoming())) {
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

inline size_t countStored(const RunningServer& server) { return countStoredFiles(server.incoming()); }

// The step of waits that list the servers' directories.
constexpr int32_t kListingStepMs = 100;

inline void clearStored(const RunningServer& server) {
    for (const std::string& name : storedFiles(server.incoming())) {
        std::filesystem::remove(server.incoming() + name);
    }
}

// A tree of the program for one server, its metrics pages off (the servers
// of a test share a port on different addresses, and so would their pages).
inline std::unique_ptr<RunningServer> layOut(const TempDir& dir, const std::string& name, uint16_t port) {
    auto tree = std::make_unique<RunningServer>(ULMARO_SOURCE_DIR, ULMARO_SERVER_PROGRAM, dir.file(name), port);
    if (tree->laidOut()) tree->switchMetricsOff();
    return tree;
}

// Makes a laid-out tree an edge server that forwards to the upstream server
// at the name (or address) and port with the shipped forwarding job, which
// only requests start (forwardFrom). False when its server.conf is not as
// shipped.
inline bool makeEdge(const RunningServer& edge, const std::string& upstream, uint16_t port) {
    if (!edge.setNetworkEntry("server-name", "String", upstream) ||
        !edge.setNetworkEntry("upstream-port", "NetworkPort", std::to_string(port)) ||
        !edge.replaceInConf(EdgeConfiguration::kShippedSaveIncoming, EdgeConfiguration::saveIncoming())) {
        return false;
    }
    std::error_code failed;
    std::filesystem::copy_file(std::string(ULMARO_SOURCE_DIR) + "/dist/examples/forward.jobs",
                               edge.configuration() + "forward.jobs", failed);
    return !failed && edge.replaceInConf(EdgeConfiguration::kShippedJobs, EdgeConfiguration::jobs());
}

// Asks the edge at the address and port for a run of the forwarding job
// every two seconds (one already going ends the new one at once) until the
// condition holds.
inline bool forwardFrom(uint32_t address, uint16_t port, const std::function<bool()>& condition) {
    auto lastStart = std::chrono::steady_clock::now() - std::chrono::seconds(10);
    return eventually(
        [&] {
            if (std::chrono::steady_clock::now() - lastStart >= std::chrono::seconds(2)) {
                startFirstJob(address, port);
                lastStart = std::chrono::steady_clock::now();
            }
            return condition();
        },
        kDeliveryMs, kListingStepMs);
}

// Whether each file of the batch is stored exactly once on the servers,
// byte for byte and where its tag puts it, and nothing else.
inline ::testing::AssertionResult storedOnce(const Batch& batch, const std::vector<const RunningServer*>& servers) {
    const Stored stored = storedOf(batch, servers);
    if (static_cast<int32_t>(stored.copies.size()) == batch.size() && stored.duplicates() == 0 &&
        stored.foreign == 0 && stored.misplaced == 0) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << stored.copies.size() << " of " << batch.size() << " files, "
                                         << stored.duplicates() << " duplicate(s), " << stored.foreign
                                         << " foreign, " << stored.misplaced << " misplaced";
}

// An edge's upstream link in TLS: what it trusts, and the certificate it shows.
inline bool linkInTls(const RunningServer& edge, const std::string& ca, const TestCertificates::Pair& identity) {
    return edge.setNetworkEntry("upstream-tls", "Bool", "true") && edge.setNetworkEntry("upstream-ca", "FileName", ca) &&
           edge.setNetworkEntry("upstream-certificate", "FileName", identity.certificate) &&
           edge.setNetworkEntry("upstream-key", "FileName", identity.key);
}

// A TLS port on a server, showing the certificate and, with a client CA,
// requiring a client certificate signed by it.
inline bool serveTls(const RunningServer& server, uint16_t port, const TestCertificates::Pair& identity,
                     const std::string& clientCa) {
    std::string block = "        tls() = \"\" {\n            port(NetworkPort) = \"" + std::to_string(port) + "\" {}\n" +
                        "            certificate(FileName) = \"" + identity.certificate + "\" {}\n" +
                        "            key(FileName) = \"" + identity.key + "\" {}\n";
    if (!clientCa.empty()) block += "            client-ca(FileName) = \"" + clientCa + "\" {}\n";
    block += "        }\n";
    return server.replaceInConf("network() = \"\" {\n", "network() = \"\" {\n" + block);
}

// How often a text is in a server's log.
inline int32_t countInLog(const RunningServer& server, const std::string& text) {
    const std::string log = server.log();
    int32_t found = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++found;
    return found;
}

// SIGHUP, and back once the server says it read its configuration again.
inline bool reload(const RunningServer& server) {
    const int32_t before = countInLog(server, "the configuration was read again");
    server.signal(SIGHUP);
    return eventually([&] { return countInLog(server, "the configuration was read again") > before; }, kStartMs);
}

// Asks each server still running to stop, and expects it to end in order.
inline void stopInOrder(const std::vector<RunningServer*>& servers) {
    for (RunningServer* server : servers) {
        if (server == nullptr || !server->isRunning()) continue;
        server->signal(SIGTERM);
        EXPECT_EQ(server->waitForExit(kStopMs), std::optional<int32_t>(0)) << server->root();
    }
}

// HAProxy with a configuration of the shipped examples, on loopback, each
// text of the example replaced by the test's (addresses, ports, files);
// started once it answers on the port given.
class Balancer {
public:
    static constexpr const char* kProgram = "/usr/sbin/haproxy";
    using Replacements = std::vector<std::pair<std::string, std::string>>;

    Balancer(const TempDir& dir, const std::string& example, const Replacements& replacements, uint16_t front) {
        std::string text = RunningServer::read(std::string(ULMARO_SOURCE_DIR) + "/dist/examples/" + example);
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
                   eventually([&] { return answers(kFirstAddress, front) || !isRunning(); },
                                         kStartMs) &&
                   isRunning();
    }
    ~Balancer() {
        child_.sendSignal(SIGTERM);
        if (!eventually([this] { return !isRunning(); }, kStopMs)) child_.sendSignal(SIGKILL);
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

}  // namespace UlmaroTest
