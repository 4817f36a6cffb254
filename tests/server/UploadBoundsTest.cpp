// The program ulmaro_server itself, in a tree laid out by scripts/layout,
// against peers that would make it hoard disk or memory: offers that
// together would run a small volume past its reserve, and uploads that stall.
#include <arpa/inet.h>
#include <signal.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>

#include <cstdint>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "network/Protocol.h"
#include "server/ReceptionSettings.h"
#include "support/DataRecords.h"
#include "support/ProcessProbe.h"
#include "support/RunningServer.h"
#include "support/ScopedTmpfs.h"
#include "support/SocketPair.h"
#include "support/TempDir.h"

namespace {

using UlmaroTest::LoopbackClient;
using UlmaroTest::RunningServer;
using UlmaroTest::TempDir;

// Generous: a sanitizer build on a busy machine.
constexpr int32_t kStartMs = 120000;
constexpr int32_t kPatienceMs = 120000;
constexpr uint32_t kLoopback = 0x7F000001u;

std::string scalar(uint32_t value) {
    const uint32_t big = htonl(value);
    return std::string(reinterpret_cast<const char*>(&big), sizeof big);
}

std::string message(const std::string& text) { return scalar(static_cast<uint32_t>(text.size())) + text; }

// A client that speaks the protocol byte by byte, to stop where a test wants.
class RawUpload {
public:
    explicit RawUpload(uint16_t port) : client_(port) {}

    // Opens a version-2 bracket and offers a file of the tag: true when told to go on.
    bool offer(const std::string& tag) {
        return client_.send("FL_TR_BG2_REQ") && client_.read(13) == "FL_TR_BG2_ACK" && client_.send(tag) &&
               client_.read(13) == "FL_GO_ON_____";
    }
    // The checksum of the content, acknowledged, then its size.
    bool announce(const std::string& content) {
        TempDir dir;
        uint64_t sum = 0;
        return Ulmaro::Protocol::getCheckSum(dir.write("content", content), sum) &&
               client_.send(message(std::to_string(sum))) && client_.read(6) == message("OK") &&
               client_.send(scalar(static_cast<uint32_t>(content.size())));
    }
    // Offers a further file of the tag in the bracket an earlier offer opened.
    bool offerNext(const std::string& tag) { return client_.send(tag) && client_.read(13) == "FL_GO_ON_____"; }
    // Uploads the content whole in a new bracket: true when it is stored.
    bool upload(const std::string& tag, const std::string& content) {
        return offer(tag) && announce(content) && send(content) && read(6 + 13) == message("OK") + "FL_ACKNOWLEDZ";
    }
    bool send(const std::string& bytes) const { return client_.send(bytes); }
    std::string read(size_t count) const { return client_.read(count); }
    // Whether the server has read every byte sent.
    bool allRead() const {
        int queued = 0;
        return ::ioctl(client_.fd(), SIOCOUTQ, &queued) == 0 && queued == 0;
    }
    int fd() const { return client_.fd(); }

private:
    LoopbackClient client_;
};

// Stops a server at the end of its scope.
class StopFirst {
public:
    explicit StopFirst(RunningServer& server) : server_(server) {}
    ~StopFirst() {
        server_.signal(SIGKILL);
        server_.waitForExit(kPatienceMs);
    }
    StopFirst(const StopFirst&) = delete;
    StopFirst& operator=(const StopFirst&) = delete;

private:
    RunningServer& server_;
};

class UploadBoundsTest : public ::testing::Test {
protected:
    UploadBoundsTest()
        : port_(UlmaroTest::unusedLoopbackPort()),
          server_(ULMARO_SOURCE_DIR, ULMARO_SERVER_PROGRAM, tree_.path() + "/tree", port_) {}

    TempDir tree_;
    const uint16_t port_;
    RunningServer server_;
};

// Three offers of 4.5 MiB at once on a volume of 12 MiB: all three are told
// to go on, but only two sizes fit beside the reserve; the third is refused
// right after its size, before any content, and the volume keeps the reserve.
TEST_F(UploadBoundsTest, ConcurrentOffersOnASmallVolumeNeverRunItPastTheReserve) {
    ASSERT_TRUE(server_.laidOut());
    UlmaroTest::ScopedTmpfs volume(server_.incoming(), "12m");
    if (!volume.mounted()) GTEST_SKIP() << "no tmpfs can be mounted here (root only)";
    // The server ends before the volume goes, however the test ends.
    const StopFirst stop(server_);
    ASSERT_TRUE(server_.startServing(kLoopback, port_, kStartMs)) << server_.errorText();

    const std::string content = UlmaroTest::dataRecords(9u << 19);
    std::vector<std::unique_ptr<RawUpload>> uploads;
    for (int n = 0; n < 3; ++n) {
        uploads.push_back(std::make_unique<RawUpload>(port_));
        ASSERT_TRUE(uploads.back()->offer("FL_TY_W2K_PRC"));
    }
    for (auto& upload : uploads) ASSERT_TRUE(upload->announce(content));
    // The refusal comes before any content: the first answer to arrive.
    std::vector<pollfd> waiting;
    for (auto& upload : uploads) waiting.push_back({upload->fd(), POLLIN, 0});
    ASSERT_EQ(::poll(waiting.data(), waiting.size(), kPatienceMs), 1) << "no offer was refused before its content";
    int refused = -1;
    for (int n = 0; n < 3; ++n) {
        if (waiting[n].revents != 0) refused = n;
    }
    EXPECT_EQ(uploads[refused]->read(9), message("ERROR"));
    EXPECT_EQ(uploads[refused]->read(13), "FL_FAILED____");
    for (int n = 0; n < 3; ++n) {
        if (n == refused) continue;
        ASSERT_TRUE(uploads[n]->send(content));
        EXPECT_EQ(uploads[n]->read(6 + 13), message("OK") + "FL_ACKNOWLEDZ");
    }
    EXPECT_EQ(UlmaroTest::countStoredFiles(server_.incoming()), 2u);
    EXPECT_GT(std::filesystem::space(server_.incoming()).available, Ulmaro::ReceptionSettings::kDefaultMinFreeSpace);
}

// Uploads that stall after 262,000 of 1 MiB, as a peer within the
// slow-peer rule may for days, each hold little more than an idle
// connection: their block, not the file's bytes so far; with compression
// as without (a product file is never compressed).
TEST_F(UploadBoundsTest, AStalledUploadHoldsLittleMoreThanAnIdleConnection) {
    constexpr int kEach = 100;
    // Far below what gathering the bytes so far or a full-size compression
    // state cost (near 300 KiB and over), above the block and the state with
    // a sanitizer's overhead (about 100).
    constexpr int64_t kBoundKiB = 200;
    ASSERT_TRUE(server_.laidOut());
    ASSERT_TRUE(server_.replaceInConf("compression(String) = \"\"", "compression(String) = \"global=gzip\""));
    ASSERT_TRUE(server_.startServing(kLoopback, port_, kStartMs)) << server_.errorText();
    const int32_t pid = server_.pid();
    const int64_t threads = UlmaroTest::processStatusField(pid, "Threads");

    const char* const tags[] = {"FL_TY_PRD_INF", "FL_TY_W2K_PRC"};
    std::vector<std::unique_ptr<RawUpload>> uploads;
    for (int n = 0; n < 2 * kEach; ++n) uploads.push_back(std::make_unique<RawUpload>(port_));
    // Each has a thread: the threads kept from the connections of the start
    // (the server's own check and the test's) serve two of them.
    ASSERT_TRUE(UlmaroTest::eventually(
        [&] { return UlmaroTest::processStatusField(pid, "Threads") >= threads + 2 * kEach - 2; }, kPatienceMs));
    // Each connection first stores a whole file of its kind, so that what a
    // connection's first transfer leaves in place for good (the depth of its
    // stack, a sanitizer's caches) is counted as an idle connection's.
    const std::string whole = UlmaroTest::dataRecords(100000);
    for (int n = 0; n < 2 * kEach; ++n) ASSERT_TRUE(uploads[n]->upload(tags[n / kEach], whole)) << n;
    int64_t resident = UlmaroTest::processStatusField(pid, "VmRSS");

    const std::string sent = UlmaroTest::dataRecords(262000);
    for (int kind = 0; kind < 2; ++kind) {
        const std::string content = sent + std::string((1u << 20) - sent.size(), 'x');
        for (int n = kind * kEach; n < (kind + 1) * kEach; ++n) {
            ASSERT_TRUE(uploads[n]->offerNext(tags[kind]) && uploads[n]->announce(content) && uploads[n]->send(sent))
                << tags[kind];
        }
        ASSERT_TRUE(UlmaroTest::eventually(
            [&] {
                for (int n = kind * kEach; n < (kind + 1) * kEach; ++n) {
                    if (!uploads[n]->allRead()) return false;
                }
                return true;
            },
            kPatienceMs));
        const int64_t now = UlmaroTest::processStatusField(pid, "VmRSS");
        const int64_t each = (now - resident) / kEach;
        std::cout << tags[kind] << ": a stalled upload holds " << each << " KiB over an idle connection\n";
        EXPECT_LE(each, kBoundKiB) << tags[kind];
        resident = now;
    }
}

}  // namespace
