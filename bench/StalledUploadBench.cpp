// The Release server program in a tree on disk (scripts/bench
// StalledUploadBench): what an upload that stalls costs in resident memory.
//
// 900 connections are opened and left idle: the server's resident memory
// then is the baseline. Each of them then offers a data file of 1 MiB in
// protocol version 2, sends 262,000 bytes of it and stalls, as a peer that
// keeps within the slow-peer rule may for days. The resident memory they add
// over the idle connections, per upload, is compared with the idle
// connection's own cost in the same run and with the 64 KiB that the
// transfer-memory budget counts for it: storing as sent, with
// "Ulmaro.compression" on, and with content that is itself a gzip stream
// (whose checksum is taken through an inflater). Goal: at most 80 KiB per
// stalled upload over an idle connection, in all three.
#include <sys/ioctl.h>
#include <linux/sockios.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <zlib.h>

#include "BenchMain.h"
#include "ServerTree.h"
#include "ServerProbes.h"
#include "support/DataRecords.h"

namespace {

constexpr int kConnections = 900;
constexpr uint32_t kAnnounced = 1024 * 1024;
constexpr size_t kSent = 262000;
constexpr long kGoalKiB = 80;
// What the budget counts for one upload.
constexpr long kCountedKiB = 64;
constexpr int kSettleTries = 600;

using UlmaroBench::connectTo;
using UlmaroBench::readAll;
using UlmaroTest::processStatusField;
using UlmaroBench::writeAll;

std::string scalar(uint32_t value) {
    const uint32_t big = htonl(value);
    return std::string(reinterpret_cast<const char*>(&big), sizeof big);
}

// Waits until the server has read everything sent on every connection.
bool drained(const std::vector<int>& connections) {
    for (int tries = 0; tries < kSettleTries; ++tries) {
        bool all = true;
        for (int fd : connections) {
            int queued = 0;
            if (::ioctl(fd, SIOCOUTQ, &queued) != 0 || queued != 0) all = false;
        }
        if (all) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

// A gzip stream of bytes that hardly compress, longer than what is sent.
std::string gzipContent() {
    std::string plain(kAnnounced - 64 * 1024, '\0');
    uint32_t seed = 2463534242u;
    for (char& byte : plain) {
        seed ^= seed << 13;
        seed ^= seed >> 17;
        seed ^= seed << 5;
        byte = static_cast<char>(seed);
    }
    z_stream stream{};
    if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
    std::string out(deflateBound(&stream, plain.size()), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(plain.data());
    stream.avail_in = static_cast<uInt>(plain.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    const int result = deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return result == Z_STREAM_END ? out : std::string();
}

struct Figures {
    long idleKiB = 0;       // per idle connection
    long stalledKiB = 0;    // per stalled upload, over an idle connection
};

void BM_StalledUploads(benchmark::State& state) {
    enum Case { kAsSent, kCompressing, kGzipContent };
    const Case which = static_cast<Case>(state.range(0));
    const bool compressed = which == kCompressing;
    const char* const name = which == kAsSent ? "as sent" : which == kCompressing ? "compressing" : "gzip content";
    for (auto _ : state) {
        UlmaroBench::ServerTree tree;
        if (compressed) tree.editConfiguration("compression(String) = \"\"", "compression(String) = \"global=gzip\"");
        tree.start();
        const long threadsBefore = processStatusField(tree.pid(), "Threads");
        const long before = settledResident(tree.pid());
        std::vector<int> connections;
        for (int n = 0; n < kConnections; ++n) {
            const int fd = connectTo(tree.port());
            if (fd < 0) break;
            connections.push_back(fd);
        }
        for (int tries = 0; tries < kSettleTries; ++tries) {
            if (processStatusField(tree.pid(), "Threads") >= threadsBefore + kConnections) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        const long idle = settledResident(tree.pid());
        std::string body = UlmaroTest::dataRecords(kSent);
        if (which == kGzipContent) body = gzipContent().substr(0, kSent);
        bool offered = connections.size() == static_cast<size_t>(kConnections) && body.size() == kSent;
        for (int fd : connections) {
            char reply[13];
            char ok[6];
            offered = offered && writeAll(fd, "FL_TR_BG2_REQ", 13) && readAll(fd, reply, 13) &&
                      writeAll(fd, "FL_TY_W2K_PRC", 13) && readAll(fd, reply, 13) &&
                      std::string(reply, 13) == "FL_GO_ON_____";
            const std::string checksum = scalar(5) + "12345";
            offered = offered && writeAll(fd, checksum.data(), checksum.size()) && readAll(fd, ok, sizeof ok);
            const std::string size = scalar(kAnnounced);
            offered = offered && writeAll(fd, size.data(), size.size()) && writeAll(fd, body.data(), body.size());
            if (!offered) break;
        }
        const bool read = offered && drained(connections);
        const long stalled = settledResident(tree.pid());
        for (int fd : connections) ::close(fd);
        tree.stop();
        if (!offered) state.SkipWithError("an offer was not taken");
        if (!read) state.SkipWithError("the server did not read what was sent");
        Figures figures;
        figures.idleKiB = (idle - before) / kConnections;
        figures.stalledKiB = (stalled - idle) / kConnections;
        state.counters["before_MiB"] = static_cast<double>(before) / 1024.0;
        state.counters["idle_MiB"] = static_cast<double>(idle) / 1024.0;
        state.counters["stalled_MiB"] = static_cast<double>(stalled) / 1024.0;
        state.counters["idle_KiB_each"] = static_cast<double>(figures.idleKiB);
        state.counters["stalled_KiB_each"] = static_cast<double>(figures.stalledKiB);
        state.counters["stalled_to_counted"] = static_cast<double>(figures.stalledKiB) / kCountedKiB;
        std::printf("%s: an idle connection %ld KiB, a stalled upload %ld KiB more (%.2f times an idle "
                    "connection, %.2f times the %ld KiB the budget counts; goal at most %ld KiB: %s)\n",
                    name, figures.idleKiB, figures.stalledKiB,
                    figures.idleKiB > 0 ? static_cast<double>(figures.stalledKiB) / figures.idleKiB : 0.0,
                    static_cast<double>(figures.stalledKiB) / kCountedKiB, kCountedKiB, kGoalKiB,
                    figures.stalledKiB <= kGoalKiB ? "met" : "missed");
    }
}

BENCHMARK(BM_StalledUploads)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
    benchmark::ConsoleReporter reporter;
    return UlmaroBench::runBenchmarks(argc, argv, reporter);
}
