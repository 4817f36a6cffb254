// The Release server program in a tree on disk (scripts/bench
// StalledUploadBench): what an upload that stalls costs in resident memory.
//
// 900 connections are opened and left idle: the server's resident memory
// then is the baseline. Each of them then offers a data file of 1 MiB in
// protocol version 2, sends 262,000 bytes of it and stalls, as a peer that
// keeps within the slow-peer rule may for days. The resident memory they add
// over the idle connections, per upload, is compared with the idle
// connection's own cost in the same run, once storing as sent and once with
// "Ulmaro.compression" on. Goal: at most 80 KiB per stalled upload over an
// idle connection, in both.
#include <sys/ioctl.h>
#include <linux/sockios.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "BenchMain.h"
#include "ServerTree.h"
#include "support/DataRecords.h"

namespace {

constexpr int kConnections = 900;
constexpr uint32_t kAnnounced = 1024 * 1024;
constexpr size_t kSent = 262000;
constexpr long kGoalKiB = 80;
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

// The resident memory once it stopped changing for a second (KiB).
long settledResident(pid_t pid) {
    long last = processStatusField(pid, "VmRSS");
    for (int tries = 0; tries < 30; ++tries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        const long now = processStatusField(pid, "VmRSS");
        if (now == last) return now;
        last = now;
    }
    return last;
}

struct Figures {
    long idleKiB = 0;       // per idle connection
    long stalledKiB = 0;    // per stalled upload, over an idle connection
};

void BM_StalledUploads(benchmark::State& state) {
    const bool compressed = state.range(0) != 0;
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
        const std::string body = UlmaroTest::dataRecords(kSent);
        bool offered = connections.size() == static_cast<size_t>(kConnections);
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
        std::printf("%s: an idle connection %ld KiB, a stalled upload %ld KiB more (%.2f times an idle "
                    "connection; goal at most %ld KiB: %s)\n",
                    compressed ? "compressing" : "as sent", figures.idleKiB, figures.stalledKiB,
                    figures.idleKiB > 0 ? static_cast<double>(figures.stalledKiB) / figures.idleKiB : 0.0, kGoalKiB,
                    figures.stalledKiB <= kGoalKiB ? "met" : "missed");
    }
}

BENCHMARK(BM_StalledUploads)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
    benchmark::ConsoleReporter reporter;
    return UlmaroBench::runBenchmarks(argc, argv, reporter);
}
