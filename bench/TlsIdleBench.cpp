// The Release server program in a tree on disk (scripts/bench TlsIdleBench):
// what an idle connection on the TLS port costs in resident memory, against
// an idle plain connection measured in the same run.
//
// 500 connections are opened to the plain port and left idle: the resident
// memory they add over the server at rest is the plain figure. They close;
// 500 connections to the TLS port then do their handshake (TLS 1.3, client
// certificate) and stay idle, and 500 more send half a hello and stall (as a
// peer without any certificate can, until the handshake's time-out). Goal:
// an idle TLS connection at most 24 KiB; a stalled hello no more than an
// idle plain connection holds beside its bytes in the kernel.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BenchMain.h"
#include "ServerTree.h"
#include "ServerProbes.h"
#include "platform/TlsConnection.h"
#include "platform/TlsContext.h"
#include "support/ProcessProbe.h"

namespace {

constexpr int kConnections = 500;
constexpr long kGoalKiB = 24;
constexpr int kSettleTries = 600;

using UlmaroBench::connectTo;
using UlmaroTest::processStatusField;

// Waits until the server runs a thread for each of count more connections.
void awaitThreads(pid_t pid, long before, int count) {
    for (int tries = 0; tries < kSettleTries; ++tries) {
        if (processStatusField(pid, "Threads") >= before + count) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

void BM_IdleTlsAgainstPlain(benchmark::State& state) {
    namespace fs = std::filesystem;
    for (auto _ : state) {
        UlmaroBench::ServerTree tree;
        const std::string keys = tree.root() + "/keys";
        fs::create_directories(keys);
        makeCertificates(keys, "agent");
        const uint16_t tlsPort =
            serveTls(tree, keys, "            handshake-timeout(Integer) = \"600\" {}\n");
        tree.start();
        const pid_t pid = tree.pid();
        const long threads = processStatusField(pid, "Threads");
        const long rest = settledResident(pid);

        std::vector<int> plain;
        for (int n = 0; n < kConnections; ++n) {
            const int fd = connectTo(tree.port());
            if (fd >= 0) plain.push_back(fd);
        }
        awaitThreads(pid, threads, kConnections);
        const long plainHeld = settledResident(pid);
        for (int fd : plain) ::close(fd);
        // Threads kept for later connections end after 10 s.
        std::this_thread::sleep_for(std::chrono::seconds(12));
        const long afterPlain = settledResident(pid);

        Ulmaro::Platform::TlsSettings settings;
        settings.role = Ulmaro::Platform::TlsSettings::Role::Client;
        settings.caFile = keys + "/ca.pem";
        settings.peerName = "127.0.0.1";
        settings.certificateFile = keys + "/agent.pem";
        settings.keyFile = keys + "/agent-key.pem";
        std::string error;
        const std::shared_ptr<const Ulmaro::Platform::TlsContext> context =
            Ulmaro::Platform::TlsContext::create(settings, error);
        std::vector<std::unique_ptr<Ulmaro::Platform::TlsConnection>> tls;
        std::vector<int> tlsFds;
        int done = 0;
        for (int n = 0; context && n < kConnections; ++n) {
            const int fd = connectTo(tlsPort);
            if (fd < 0) continue;
            tlsFds.push_back(fd);
            tls.push_back(std::make_unique<Ulmaro::Platform::TlsConnection>(context, fd));
            if (tls.back()->handshake(60000) == 0) ++done;
        }
        const long tlsHeld = settledResident(pid);

        std::vector<int> stalled;
        const std::string half("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11);
        for (int n = 0; n < kConnections; ++n) {
            const int fd = connectTo(tlsPort);
            if (fd < 0) continue;
            UlmaroBench::writeAll(fd, half.data(), half.size());
            stalled.push_back(fd);
        }
        const long stalledHeld = settledResident(pid);
        tls.clear();
        for (int fd : tlsFds) ::close(fd);
        for (int fd : stalled) ::close(fd);
        tree.stop();
        if (!context) state.SkipWithError(("no client context: " + error).c_str());
        if (done != kConnections) state.SkipWithError("not every handshake was done");

        const double plainKiB = static_cast<double>(plainHeld - rest) / kConnections;
        const double tlsKiB = static_cast<double>(tlsHeld - afterPlain) / kConnections;
        const double stalledKiB = static_cast<double>(stalledHeld - tlsHeld) / kConnections;
        state.counters["plain_KiB_each"] = plainKiB;
        state.counters["tls_KiB_each"] = tlsKiB;
        state.counters["half_hello_KiB_each"] = stalledKiB;
        state.counters["tls_over_plain"] = plainKiB > 0 ? tlsKiB / plainKiB : 0;
        std::printf("an idle plain connection %.1f KiB, an idle TLS connection %.1f KiB (%.2f times plain; goal at "
                    "most %ld KiB: %s), a stalled half hello %.1f KiB (%.2f times plain)\n",
                    plainKiB, tlsKiB, plainKiB > 0 ? tlsKiB / plainKiB : 0.0, kGoalKiB,
                    tlsKiB <= kGoalKiB ? "met" : "missed", stalledKiB, plainKiB > 0 ? stalledKiB / plainKiB : 0.0);
    }
}

BENCHMARK(BM_IdleTlsAgainstPlain)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
    benchmark::ConsoleReporter reporter;
    return UlmaroBench::runBenchmarks(argc, argv, reporter);
}
