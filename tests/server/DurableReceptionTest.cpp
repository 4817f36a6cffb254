#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <cerrno>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ServedConnection.h"
#include "ServerTestSupport.h"
#include "common/ServerMetrics.h"
#include "logger/LogCommons.h"
#include "logger/LoggerUnit.h"
#include "logger/ProtocolMessages.h"
#include "store/GroupCommit.h"
#include "server/DataReception.h"
#include "support/FaultyFileSystem.h"
#include "support/FaultyNetwork.h"
#include "support/ProcessProbe.h"

using namespace Ulmaro;
using UlmaroTest::confEntry;
using UlmaroTest::confGroup;
using UlmaroTest::eventually;
using UlmaroTest::FaultyFileSystem;
using UlmaroTest::FileCall;
using UlmaroTest::ServedConnection;
using UlmaroTest::ServerSetUp;
using UlmaroTest::SocketPair;
using UlmaroTest::TempDir;

namespace {

constexpr char kPeer[] = "10.0.0.7 (pc07)";
constexpr int kUploads = 50;
// Long enough for any loaded machine; the waits end as soon as their event comes.
constexpr int32_t kPatienceMs = 60000;

// What the client saw of one offer.
struct Outcome {
    // The transfer's own status was "OK".
    bool transferred = false;
    // The reply after the transfer: "FL_ACKNOWLEDZ", "FL_FAILED____", or
    // "closed" when the connection ended first; "refused" for "FL_DO_NOT_SND".
    std::string reply;
};

// One data file offered and sent as the batch sender does, in the version given.
Outcome offer(Protocol& client, const std::string& path, int version) {
    Outcome outcome;
    try {
        if (version == 1) {
            client.sendType("FL_TR_BEG_REQ");
            client.expectType("FL_TR_BEG_ACK");
        }
        client.sendType("FL_TY_SAR____");
        if (client.receiveType() != "FL_GO_ON_____") {
            outcome.reply = "refused";
            return outcome;
        }
        outcome.transferred = version == 1 ? client.sendFile(path) : client.sendFileV2(path);
        outcome.reply = client.receiveType();
    } catch (const Exception&) {
        outcome.reply = "closed";
    }
    return outcome;
}

// The receiving server's directories, on the disk of the tests' temporary files.
class DurableReceptionTest : public ::testing::Test {
protected:
    DurableReceptionTest() { configure("file"); }

    void configure(const std::string& durability) {
        setUp_.configure({{"incoming", incoming_}, {"licensestatus", status_}}, "",
                         confGroup("protocol", confEntry("durability", "String", durability)));
    }

    // The incoming directory's files other than working files, and their content.
    std::map<std::string, std::string> stored() const {
        std::map<std::string, std::string> files;
        for (const auto& entry : std::filesystem::directory_iterator(incoming_)) {
            const std::string name = entry.path().filename().string();
            if (entry.is_regular_file() && name.size() > 4 && name.compare(name.size() - 4, 4, ".tmp") != 0) {
                files[name] = TempDir::read(entry.path().string());
            }
        }
        return files;
    }
    std::vector<std::string> everything() const { return setUp_.tree().names("incoming"); }
    void clearIncoming() const {
        for (const auto& entry : std::filesystem::directory_iterator(incoming_)) std::filesystem::remove_all(entry);
    }
    std::string incomingPath() const { return setUp_.tree().file("incoming"); }

    // Sources of distinct content, one per upload.
    std::vector<std::string> sources(int count, size_t size = 4096) {
        std::vector<std::string> paths;
        for (int n = 0; n < count; ++n) {
            std::string content = "upload " + std::to_string(n) + " ";
            content += std::string(size - content.size(), static_cast<char>('a' + n % 26));
            paths.push_back(outgoing_.write("source" + std::to_string(n), content));
        }
        return paths;
    }

    // Every source offered at once, each on a connection of its own, in
    // version 2; onAcknowledged runs on the client's thread as the
    // acknowledgement arrives.
    std::vector<Outcome> uploadAtOnce(const std::vector<std::string>& paths,
                                      const std::function<void(const std::string&)>& onAcknowledged = {}) {
        std::vector<Outcome> outcomes(paths.size());
        std::vector<std::unique_ptr<ServedConnection>> connections;
        for (size_t n = 0; n < paths.size(); ++n) {
            connections.push_back(std::make_unique<ServedConnection>(setUp_.core(), kPeer, SocketPair::Kind::Local));
        }
        std::vector<std::thread> clients;
        for (size_t n = 0; n < paths.size(); ++n) {
            clients.emplace_back([&, n] {
                outcomes[n] = offer(connections[n]->client(), paths[n], 2);
                if (outcomes[n].reply == "FL_ACKNOWLEDZ" && onAcknowledged) onAcknowledged(paths[n]);
            });
        }
        for (std::thread& client : clients) client.join();
        return outcomes;
    }

    ServerSetUp setUp_;
    const std::string incoming_ = setUp_.directory("incoming");
    const std::string status_ = setUp_.directory("licensestatus");
    TempDir outgoing_;
};

// A sync, close or directory sync that fails once: nothing is acknowledged,
// nothing stays under a final name, the peer gets its version's failure
// answer, and the client's retry stores exactly one copy.
TEST_F(DurableReceptionTest, AFailedSyncOrCloseRefusesTheFileAndTheRetryStoresOneCopy) {
    struct Case {
        const char* durability;
        const char* label;
        FileCall call;
        const char* pathPart;
        int skip;
        int error;
    };
    const Case cases[] = {
        {"file", "the working file's sync", FileCall::Sync, ".tmp", 0, EIO},
        // The directory's sync comes second.
        {"file", "the directory's sync", FileCall::Sync, "incoming", 1, EIO},
        // The volume went read-only after it took the file: nothing was kept.
        {"file", "the directory's sync on a volume gone read-only", FileCall::Sync, "incoming", 1, EROFS},
        {"batch", "the file system's sync on a volume gone read-only", FileCall::SyncFileSystem, "", 0, EROFS},
        {"file", "the close", FileCall::Close, ".tmp", 0, EIO},
        {"batch", "the file system's sync", FileCall::SyncFileSystem, "", 0, EIO},
        {"batch", "the close", FileCall::Close, ".tmp", 0, EIO},
    };
    const std::string source = sources(1, 30000).front();
    int32_t refusals = 0;
    const uint64_t syncFailures = setUp_.core()->metrics().syncFailures().value();
    for (const Case& c : cases) {
        for (int version : {1, 2}) {
            const std::string label = std::string(c.durability) + ", " + c.label + ", version " +
                                      std::to_string(version);
            configure(c.durability);
            {
                FaultyFileSystem fs;
                fs.fail(c.call, c.error, c.pathPart, 1, c.skip);
                ServedConnection connection(setUp_.core(), kPeer, SocketPair::Kind::Local);
                const Outcome failed = offer(connection.client(), source, version);
                EXPECT_FALSE(failed.transferred) << label;
                EXPECT_EQ(failed.reply, "FL_FAILED____") << label;
                connection.finish();
                EXPECT_TRUE(everything().empty()) << label;
                EXPECT_EQ(setUp_.errors(ProtocolMessages::NOT_DURABLE), ++refusals) << label;
                EXPECT_EQ(setUp_.core()->metrics().syncFailures().value(), syncFailures + static_cast<uint64_t>(refusals))
                    << label;

                ServedConnection retry(setUp_.core(), kPeer);
                const Outcome stored = offer(retry.client(), source, version);
                EXPECT_TRUE(stored.transferred) << label;
                EXPECT_EQ(stored.reply, "FL_ACKNOWLEDZ") << label;
            }
            const std::map<std::string, std::string> files = stored();
            ASSERT_EQ(files.size(), 1u) << label;
            EXPECT_TRUE(files.begin()->second == TempDir::read(source)) << label;
            EXPECT_EQ(everything().size(), 1u) << label;
            clearIncoming();
        }
    }
    // The reason keeps the system's error.
    const std::vector<std::string> reason = setUp_.errorParameters(ProtocolMessages::NOT_DURABLE);
    ASSERT_EQ(reason.size(), 2u);
    EXPECT_NE(reason[1].find("Input/output error (EIO)"), std::string::npos) << reason[1];
}

// Out of descriptors where the file or its directory would be opened: the
// offer is refused, and the peer keeps its file without sending it.
TEST_F(DurableReceptionTest, NoDescriptorForTheFileOrItsDirectoryRefusesTheOffer) {
    const std::string source = sources(1).front();
    for (const char* where : {"directory", "working file"}) {
        // The directory is opened anew: it was kept by no one.
        setUp_.uploadStore()->groupCommits().releaseUnused();
        FaultyFileSystem fs;
        // The first open of an upload is its directory's.
        fs.fail(FileCall::Open, EMFILE, std::string(where) == "directory" ? "incoming" : ".tmp", 1);
        ServedConnection connection(setUp_.core(), kPeer);
        const Outcome outcome = offer(connection.client(), source, 2);
        EXPECT_EQ(outcome.reply, "refused") << where;
        connection.finish();
        EXPECT_TRUE(everything().empty()) << where;
    }
    EXPECT_EQ(setUp_.errors(ProtocolMessages::CANNOT_RECEIVE), 2);
    // Once descriptors are there again, the file is taken.
    ServedConnection connection(setUp_.core(), kPeer);
    EXPECT_EQ(offer(connection.client(), source, 2).reply, "FL_ACKNOWLEDZ");
}

// The order in which the calls of many uploads met the file system, and the
// client's acknowledgements, on one clock.
class CallOrder {
public:
    explicit CallOrder(std::string directory) : directory_(std::move(directory)) {}

    // A sync that failed (failing) makes nothing durable: it is not kept.
    void note(FileCall call, const std::vector<std::string>& paths, bool done, bool failing = false) {
        if (paths.empty() || failing) return;
        std::lock_guard<std::mutex> guard(mutex_);
        const uint64_t now = ++clock_;
        if (call == FileCall::Rename && done) renamed_[paths.back().substr(paths.back().rfind('/') + 1)] = now;
        const bool directorySync = (call == FileCall::Sync && paths.front() == directory_) ||
                                   call == FileCall::SyncFileSystem;
        if (directorySync && !done) syncs_.push_back({now, 0});
        if (directorySync && done) {
            for (auto& sync : syncs_) {
                if (sync.second == 0) {
                    sync.second = now;
                    break;
                }
            }
        }
    }
    void acknowledged(const std::string& content) {
        std::lock_guard<std::mutex> guard(mutex_);
        acknowledged_[content] = ++clock_;
    }
    // Whether a sync that began after the file's rename had ended before its acknowledgement.
    bool syncedBetween(const std::string& name, const std::string& content) const {
        std::lock_guard<std::mutex> guard(mutex_);
        const auto renamed = renamed_.find(name);
        const auto acknowledged = acknowledged_.find(content);
        if (renamed == renamed_.end() || acknowledged == acknowledged_.end()) return false;
        for (const auto& [start, end] : syncs_) {
            if (start > renamed->second && end != 0 && end < acknowledged->second) return true;
        }
        return false;
    }
private:
    const std::string directory_;
    mutable std::mutex mutex_;
    // Guarded by mutex_.
    uint64_t clock_ = 0;
    std::map<std::string, uint64_t> renamed_;
    std::vector<std::pair<uint64_t, uint64_t>> syncs_;
    std::map<std::string, uint64_t> acknowledged_;
};

// 50 uploads at once, in each mode: the first sync waits until every upload
// waits for a sync, so that those not in its group are one group after it.
// Each acknowledgement comes after a successful sync that began after that
// file's rename; at most 2 syncs serve the 50 files. When the first sync
// fails, in file mode exactly its group fails and the group after it is
// stored; in batch mode every upload fails: each wrote its data before that
// sync of the file system, whose failure is reported once and may have been
// any of theirs.
TEST_F(DurableReceptionTest, ConcurrentUploadsShareTheirSyncs) {
    const std::vector<std::string> paths = sources(kUploads);
    for (const char* durability : {"file", "batch"}) {
        for (bool failFirst : {false, true}) {
            const std::string label = std::string(durability) + (failFirst ? ", first sync fails" : "");
            configure(durability);
            CallOrder order(incomingPath());
            std::atomic<int> directorySyncs{0};
            std::atomic<size_t> firstGroup{0};
            FaultyFileSystem fs;
            // Opened anew through the double, under the directory's own path.
            setUp_.uploadStore()->groupCommits().releaseUnused();
            int error = 0;
            const std::shared_ptr<GroupCommit> commit = setUp_.uploadStore()->groupCommits().forDirectory(incoming_, error);
            ASSERT_TRUE(commit) << error;
            fs.watch([&](FileCall call, const std::vector<std::string>& callPaths, bool done) {
                const bool directorySync =
                    (call == FileCall::Sync && callPaths.front() == incomingPath()) || call == FileCall::SyncFileSystem;
                const bool failing = directorySync && failFirst && directorySyncs.load() == 1;
                if (!directorySync || done) {
                    order.note(call, callPaths, done, failing);
                    return 0;
                }
                if (++directorySyncs == 1) {
                    // Its group is closed; the others are to wait for the next.
                    EXPECT_TRUE(eventually([&] { return commit->waiting() == kUploads; }, kPatienceMs))
                        << label << ": " << commit->waiting();
                    firstGroup = kUploads - commit->waitingForNext();
                }
                const bool fails = failFirst && directorySyncs.load() == 1;
                order.note(call, callPaths, done, fails);
                return fails ? EIO : 0;
            });
            const int notDurable = setUp_.errors(ProtocolMessages::NOT_DURABLE);
            const int connectionErrors = setUp_.errors(ProtocolMessages::CONNECTION_ERROR);
            const std::vector<Outcome> outcomes =
                uploadAtOnce(paths, [&](const std::string& path) { order.acknowledged(TempDir::read(path)); });
            fs.watch(nullptr);
            const std::map<std::string, std::string> files = stored();
            std::map<std::string, std::string> nameOf;
            for (const auto& [name, content] : files) nameOf[content] = name;
            int acknowledged = 0;
            for (int n = 0; n < kUploads; ++n) {
                const std::string content = TempDir::read(paths[n]);
                if (outcomes[n].reply != "FL_ACKNOWLEDZ") {
                    EXPECT_EQ(outcomes[n].reply, "FL_FAILED____") << label << " " << n;
                    EXPECT_EQ(nameOf.count(content), 0u) << label << " " << n;
                    continue;
                }
                ++acknowledged;
                ASSERT_EQ(nameOf.count(content), 1u) << label << " " << n;
                EXPECT_TRUE(order.syncedBetween(nameOf[content], content)) << label << " " << nameOf[content];
            }
            const int groups = firstGroup.load() == static_cast<size_t>(kUploads) ? 1 : 2;
            EXPECT_EQ(directorySyncs.load(), groups) << label;
            EXPECT_GE(firstGroup.load(), 1u) << label;
            const int laterGroup = kUploads - static_cast<int>(firstGroup.load());
            const bool batch = std::string(durability) == "batch";
            EXPECT_EQ(acknowledged, !failFirst ? kUploads : batch ? 0 : laterGroup) << label;
            EXPECT_EQ(files.size(), static_cast<size_t>(acknowledged)) << label;
            // Each failure told once, whoever learnt of the failed sync first.
            EXPECT_EQ(setUp_.errors(ProtocolMessages::NOT_DURABLE) - notDurable, kUploads - acknowledged) << label;
            EXPECT_EQ(setUp_.errors(ProtocolMessages::CONNECTION_ERROR), connectionErrors) << label;
            clearIncoming();
        }
    }
}

// The leader of a round writes the transfer lines of the files whose
// acknowledgements it sent, each round's in one delivery, each the line the
// file's connection writes itself (its thread's, its fields); a reply it could
// not send whole leaves the line to the connection, and a failed sync leaves
// no line of a stored file at all.
TEST_F(DurableReceptionTest, ARoundsLeaderLogsTheFilesItAcknowledgedTogether) {
    constexpr int kTogether = 8;
    const std::vector<std::string> paths = sources(kTogether);
    enum class Case { Whole, OneReplyShort, SyncFails };
    for (const int32_t format : {LogCommons::FORMAT_CLASSIC, LogCommons::FORMAT_LINE}) {
        for (const Case c : {Case::Whole, Case::OneReplyShort, Case::SyncFails}) {
            const std::string label = std::to_string(format) + "/" + std::to_string(static_cast<int>(c));
            LoggerUnit::setLineFormat(format);
            configure("batch");
            FaultyFileSystem fs;
            UlmaroTest::FaultyNetwork network;
            if (c == Case::OneReplyShort) network.shortenSendsWithoutWait(3, 1);
            setUp_.uploadStore()->groupCommits().releaseUnused();
            int error = 0;
            const std::shared_ptr<GroupCommit> commit = setUp_.uploadStore()->groupCommits().forDirectory(incoming_, error);
            ASSERT_TRUE(commit) << error;
            std::atomic<int> syncs{0};
            fs.watch([&](FileCall call, const std::vector<std::string>&, bool done) {
                if (call != FileCall::SyncFileSystem || done) return 0;
                // The others gather for the next round meanwhile.
                if (++syncs == 1) {
                    EXPECT_TRUE(eventually([&] { return commit->waiting() == kTogether; }, kPatienceMs));
                }
                return c == Case::SyncFails ? EIO : 0;
            });
            setUp_.log().clear();
            const std::vector<Outcome> outcomes = uploadAtOnce(paths);
            fs.watch(nullptr);
            const std::map<std::string, std::string> files = stored();
            EXPECT_EQ(files.size(), c == Case::SyncFails ? 0u : static_cast<size_t>(kTogether)) << label;
            for (const Outcome& outcome : outcomes) {
                EXPECT_EQ(outcome.reply, c == Case::SyncFails ? "FL_FAILED____" : "FL_ACKNOWLEDZ") << label;
            }
            const std::vector<LogRecord> records = setUp_.log().records();
            const std::vector<size_t> deliveries = setUp_.log().deliveries();
            const std::vector<uint32_t> deliverers = setUp_.log().deliverers();
            const int32_t number =
                format == LogCommons::FORMAT_CLASSIC ? ProtocolMessages::STORED : ProtocolMessages::STORED_FIELDS;
            int lines = 0;
            int byLeaders = 0;
            std::map<uint32_t, std::set<size_t>> deliveriesOfLeader;
            for (size_t n = 0; n < records.size(); ++n) {
                const LogRecord& record = records[n];
                if (record.isCoded() && record.moduleId == LogCommons::MODULE_PROTOCOL &&
                    record.threadId != deliverers[n]) {
                    EXPECT_EQ(record.messageNumber, number) << label << ": only stored lines are the leader's";
                }
                if (!record.isCoded() || record.messageNumber != number) continue;
                ++lines;
                const std::vector<std::string> values = UlmaroTest::LogCapture::parameters(record.text);
                const std::string name = values.size() > 3 ? values[format == LogCommons::FORMAT_CLASSIC ? 2 : 3] : "";
                const std::string base = name.substr(name.rfind('/') + 1);
                ASSERT_EQ(files.count(base), 1u) << label << " " << name;
                const std::string path = incoming_ + base;
                // The connection's own thread received it.
                bool received = false;
                for (const LogRecord& other : records) {
                    received = received || (!other.isCoded() && other.threadId == record.threadId &&
                                            other.text.find("Received file \"" + path + "\"") != std::string::npos);
                }
                EXPECT_TRUE(received) << label << " " << path;
                ASSERT_EQ(values.size(), format == LogCommons::FORMAT_CLASSIC ? 6u : 9u) << label;
                const std::vector<std::string> fields =
                    format == LogCommons::FORMAT_CLASSIC
                        ? std::vector<std::string>{"10.0.0.7", "FL_TY_SAR____", path, "4096", values[4], "2"}
                        : std::vector<std::string>{"10.0.0.7", "", "FL_TY_SAR____", base, "4096", values[5], "2", "0", ""};
                EXPECT_EQ(values, fields) << label;
                EXPECT_EQ(values[format == LogCommons::FORMAT_CLASSIC ? 3 : 4].find_first_not_of("0123456789"), std::string::npos)
                    << label;
                if (record.threadId != deliverers[n]) {
                    ++byLeaders;
                    deliveriesOfLeader[deliverers[n]].insert(deliveries[n]);
                }
            }
            // Each round's leader acknowledged the others in it, of whose
            // lines it wrote those of the replies it sent whole, in one go.
            const int handedOff = c == Case::SyncFails ? 0 : kTogether - syncs.load();
            EXPECT_EQ(lines, c == Case::SyncFails ? 0 : kTogether) << label;
            EXPECT_EQ(byLeaders, handedOff - (c == Case::OneReplyShort ? 1 : 0)) << label;
            size_t leaderDeliveries = 0;
            for (const auto& [leader, numbers] : deliveriesOfLeader) leaderDeliveries += numbers.size();
            EXPECT_LE(leaderDeliveries, static_cast<size_t>(syncs.load())) << label;
            clearIncoming();
        }
    }
}

// The power goes at a random call of 50 uploads at once, many times in each
// mode; afterwards the disk holds only what a sync made durable. Every
// acknowledged file is there under its final name, whole, and no file under
// a final name is anything but a whole upload.
TEST_F(DurableReceptionTest, APowerLossKeepsEveryAcknowledgedFileWhole) {
    constexpr int kRepeats = 10;
    const std::vector<std::string> paths = sources(kUploads, 3000);
    std::set<std::string> contents;
    for (const std::string& path : paths) contents.insert(TempDir::read(path));
    const unsigned seed = std::random_device()();
    std::mt19937 random(seed);
    for (const char* durability : {"file", "batch"}) {
        configure(durability);
        // The calls of a whole run, to cut the power within them.
        int calls = 0;
        {
            setUp_.uploadStore()->groupCommits().releaseUnused();
            FaultyFileSystem fs;
            fs.trackDurability();
            for (const Outcome& outcome : uploadAtOnce(paths)) ASSERT_EQ(outcome.reply, "FL_ACKNOWLEDZ") << durability;
            calls = fs.calls();
            clearIncoming();
        }
        for (int repeat = 0; repeat < kRepeats; ++repeat) {
            const int cut = std::uniform_int_distribution<int>(0, calls)(random);
            const std::string label = std::string(durability) + ", cut after " + std::to_string(cut) + " of " +
                                      std::to_string(calls) + " calls, seed " + std::to_string(seed);
            std::mutex mutex;
            std::set<std::string> acknowledged;
            {
                setUp_.uploadStore()->groupCommits().releaseUnused();
                FaultyFileSystem fs;
                fs.trackDurability();
                fs.cutPowerAfter(cut);
                uploadAtOnce(paths, [&](const std::string& path) {
                    std::lock_guard<std::mutex> guard(mutex);
                    acknowledged.insert(TempDir::read(path));
                });
                fs.losePower();
            }
            std::set<std::string> found;
            for (const auto& [name, content] : stored()) {
                EXPECT_EQ(contents.count(content), 1u) << label << ": " << name << " holds " << content.size()
                                                      << " bytes of no upload";
                found.insert(content);
            }
            for (const std::string& content : acknowledged) {
                EXPECT_EQ(found.count(content), 1u) << label << ": an acknowledged upload is gone";
            }
            clearIncoming();
        }
    }
}

}  // namespace
