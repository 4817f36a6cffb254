// The Release server program in a tree on disk (scripts/bench ServerBench):
// 50 concurrent clients each upload 100 files of 4 KiB in protocol version 2,
// one connection per client, against a raw baseline in the same directory:
// 50 connections sending length and bytes to threads that write a new file,
// fsync it, rename it, fsync the directory and answer one byte. The tree
// lies under build/bench (or $ULMARO_BENCH_DIR), never on tmpfs, where fsync
// is free. Target: files/s of the server at least 0.8 of the baseline where
// the disk's fsync rate bounds both; all 5,000 files arrive. Then one file of
// 64 MiB in version 1 and in version 2 against a raw socket-to-file copy with
// the same syncs: version 1 at least 0.8 of the copy's rate, version 2 0.6.
// Last, 2,000 idle connections: the server's resident memory (at most
// 200 MiB), a PING and a 4 KiB upload answered meanwhile, and its thread
// count before, with them open and after they close.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "BenchMain.h"
#include "ServerTree.h"
#include "common/Exception.h"
#include "support/UploadClient.h"

namespace {

constexpr int kClients = 50;
constexpr int kFilesPerClient = 100;
constexpr size_t kFileSize = 4096;
constexpr size_t kLargeSize = 64u << 20;
constexpr int kIdleConnections = 2000;
constexpr char kTag[] = "FL_TY_W2K_PRC";

namespace fs = std::filesystem;

using UlmaroBench::connectTo;
using UlmaroBench::listenOnLoopback;
using UlmaroBench::readAll;
using UlmaroBench::regularFilesUnder;
using UlmaroBench::writeAll;

// The laid-out tree with the running server, and the client files.
class Bench {
public:
    Bench() {
        const std::string root = tree_.root();
        fs::create_directories(root + "/clients");
        fs::create_directories(raw());
        const std::string content(kFileSize, 'x');
        for (int client = 0; client < kClients; ++client) {
            std::vector<std::string> paths;
            for (int n = 0; n < kFilesPerClient; ++n) {
                paths.push_back(root + "/clients/c" + std::to_string(client) + "-" + std::to_string(n));
                std::ofstream(paths.back(), std::ios::binary) << content;
            }
            batches_.push_back(std::move(paths));
        }
        std::ofstream large(large_ = root + "/clients/large", std::ios::binary);
        for (size_t written = 0; written < kLargeSize; written += content.size()) large << content;
        large.close();
        tree_.start();
    }

    uint16_t port() const { return tree_.port(); }
    pid_t pid() const { return tree_.pid(); }
    std::string incoming() const { return tree_.incoming(); }
    std::string raw() const { return tree_.root() + "/raw"; }
    const std::vector<std::vector<std::string>>& batches() const { return batches_; }
    const std::string& large() const { return large_; }
    void clearRaw() const {
        fs::remove_all(raw());
        fs::create_directories(raw());
    }
    void clearIncoming() const {
        for (const auto& entry : fs::recursive_directory_iterator(incoming())) {
            if (entry.is_regular_file()) fs::remove(entry.path());
        }
    }

private:
    UlmaroBench::ServerTree tree_;
    std::vector<std::vector<std::string>> batches_;
    std::string large_;
};

Bench& bench() {
    static Bench instance;
    return instance;
}

void BM_ServerSmallFiles(benchmark::State& state) {
    Bench& b = bench();
    const UlmaroTest::UploadClient client("127.0.0.1", b.port());
    for (auto _ : state) {
        state.PauseTiming();
        b.clearIncoming();
        state.ResumeTiming();
        std::vector<int32_t> results(kClients, -1);
        std::vector<std::thread> threads;
        for (int n = 0; n < kClients; ++n) {
            threads.emplace_back([&, n] { results[n] = client.upload(b.batches()[n], kTag, 2); });
        }
        for (std::thread& thread : threads) thread.join();
        for (int32_t result : results) {
            if (result != 0) state.SkipWithError(("an upload failed: " + std::to_string(result)).c_str());
        }
        const size_t arrived = regularFilesUnder(b.incoming());
        if (arrived != static_cast<size_t>(kClients * kFilesPerClient)) {
            state.SkipWithError(("files arrived: " + std::to_string(arrived)).c_str());
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kClients * kFilesPerClient);
}

void BM_RawSmallFiles(benchmark::State& state) {
    Bench& b = bench();
    const std::string content(kFileSize, 'x');
    for (auto _ : state) {
        state.PauseTiming();
        b.clearRaw();
        uint16_t port = 0;
        const int listener = listenOnLoopback(kClients, port);
        state.ResumeTiming();
        std::vector<std::thread> servers;
        std::thread acceptor([&] {
            for (int n = 0; n < kClients; ++n) {
                const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0) return;
                const int on = 1;
                ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
                servers.emplace_back(UlmaroBench::serveRaw, fd, b.raw(), n);
            }
        });
        std::vector<std::thread> clients;
        for (int n = 0; n < kClients; ++n) {
            clients.emplace_back([&] {
                const int fd = connectTo(port);
                if (fd < 0) return;
                const uint32_t size = kFileSize;
                for (int file = 0; file < kFilesPerClient; ++file) {
                    char ack = 0;
                    if (!writeAll(fd, &size, sizeof size) || !writeAll(fd, content.data(), size) ||
                        !readAll(fd, &ack, 1)) {
                        break;
                    }
                }
                ::close(fd);
            });
        }
        for (std::thread& thread : clients) thread.join();
        acceptor.join();
        for (std::thread& thread : servers) thread.join();
        ::close(listener);
        if (regularFilesUnder(b.raw()) != static_cast<size_t>(kClients * kFilesPerClient)) {
            state.SkipWithError("the baseline lost files");
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kClients * kFilesPerClient);
}

void BM_ServerLargeFile(benchmark::State& state) {
    Bench& b = bench();
    const UlmaroTest::UploadClient client("127.0.0.1", b.port());
    const auto version = static_cast<int32_t>(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        b.clearIncoming();
        state.ResumeTiming();
        const int32_t result = client.upload({b.large()}, kTag, version);
        if (result != 0) state.SkipWithError(("the upload failed: " + std::to_string(result)).c_str());
        if (regularFilesUnder(b.incoming()) != 1) state.SkipWithError("the file did not arrive");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kLargeSize));
}

// A socket-to-file copy with the server's syncs: bytes in, a new file
// written, synced, renamed, its directory synced, one byte back.
void BM_RawLargeFile(benchmark::State& state) {
    Bench& b = bench();
    const std::string chunk(1u << 20, 'x');
    for (auto _ : state) {
        state.PauseTiming();
        b.clearRaw();
        uint16_t port = 0;
        const int listener = listenOnLoopback(1, port);
        state.ResumeTiming();
        std::thread receiver([&] {
            const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            const std::string name = b.raw() + "/large";
            const int out = ::open((name + ".tmp").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            std::vector<char> buffer(1u << 20);
            size_t left = kLargeSize;
            bool ok = out >= 0;
            while (ok && left > 0) {
                const ssize_t got = ::read(fd, buffer.data(), std::min(left, buffer.size()));
                ok = got > 0 && writeAll(out, buffer.data(), static_cast<size_t>(got));
                if (ok) left -= static_cast<size_t>(got);
            }
            ok = ok && ::fsync(out) == 0;
            if (out >= 0) ::close(out);
            const int dir = ::open(b.raw().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (ok && ::rename((name + ".tmp").c_str(), name.c_str()) == 0 && ::fsync(dir) == 0) {
                const char ack = 'A';
                writeAll(fd, &ack, 1);
            }
            ::close(dir);
            ::close(fd);
        });
        const int fd = connectTo(port);
        bool ok = fd >= 0;
        for (size_t sent = 0; ok && sent < kLargeSize; sent += chunk.size()) ok = writeAll(fd, chunk.data(), chunk.size());
        char ack = 0;
        ok = ok && readAll(fd, &ack, 1);
        if (fd >= 0) ::close(fd);
        receiver.join();
        ::close(listener);
        if (!ok) state.SkipWithError("the copy failed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kLargeSize));
}

double millisecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

void BM_IdleConnections(benchmark::State& state) {
    Bench& b = bench();
    const UlmaroTest::UploadClient client("127.0.0.1", b.port());
    for (auto _ : state) {
        b.clearIncoming();
        const long threadsBefore = UlmaroBench::statusField(b.pid(), "Threads");
        std::vector<int> connections;
        for (int n = 0; n < kIdleConnections; ++n) {
            const int fd = connectTo(b.port());
            if (fd < 0) break;
            connections.push_back(fd);
        }
        // Every accepted connection has its thread by now.
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        const long threadsOpen = UlmaroBench::statusField(b.pid(), "Threads");
        const long residentKiB = UlmaroBench::statusField(b.pid(), "VmRSS");
        auto start = std::chrono::steady_clock::now();
        bool pinged = false;
        try {
            Ulmaro::Protocol pinger;
            if (pinger.connect()) {
                pinger.sendType("PING_REQ_____");
                pinged = pinger.expectType("PING_ACK_____");
            }
        } catch (const Ulmaro::Exception&) {
        }
        const double pingMs = millisecondsSince(start);
        start = std::chrono::steady_clock::now();
        const int32_t uploaded = client.upload({b.batches()[0][0]}, kTag, 2);
        const double uploadMs = millisecondsSince(start);
        for (int fd : connections) ::close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        const long threadsAfter = UlmaroBench::statusField(b.pid(), "Threads");
        state.counters["open"] = static_cast<double>(connections.size());
        state.counters["VmRSS_MiB"] = static_cast<double>(residentKiB) / 1024.0;
        state.counters["ping_ms"] = pingMs;
        state.counters["upload_ms"] = uploadMs;
        state.counters["threads_before"] = static_cast<double>(threadsBefore);
        state.counters["threads_open"] = static_cast<double>(threadsOpen);
        state.counters["threads_after"] = static_cast<double>(threadsAfter);
        if (connections.size() != static_cast<size_t>(kIdleConnections)) state.SkipWithError("connections refused");
        if (!pinged) state.SkipWithError("no answer to PING");
        if (uploaded != 0) state.SkipWithError("the upload failed");
    }
}

BENCHMARK(BM_ServerSmallFiles)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_RawSmallFiles)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_ServerLargeFile)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_RawLargeFile)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_IdleConnections)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

class Reporter : public UlmaroBench::TimesReporter {
public:
    void Finalize() override {
        ConsoleReporter::Finalize();
        const double files = kClients * kFilesPerClient;
        const auto server = times_.find("BM_ServerSmallFiles/iterations:3/real_time");
        const auto raw = times_.find("BM_RawSmallFiles/iterations:3/real_time");
        if (server == times_.end() || raw == times_.end()) {
            std::printf("small files: a run failed\n");
        } else {
            std::printf("small files: server %.0f files/s, baseline %.0f files/s, ratio %.2f (target >= 0.8)\n",
                    files / server->second * 1000.0, files / raw->second * 1000.0, raw->second / server->second);
        }
        const auto copy = times_.find("BM_RawLargeFile/iterations:3/real_time");
        const char* const names[] = {"BM_ServerLargeFile/1/iterations:3/real_time",
                                     "BM_ServerLargeFile/2/iterations:3/real_time"};
        const double targets[] = {0.8, 0.6};
        for (int version = 1; version <= 2; ++version) {
            const auto upload = times_.find(names[version - 1]);
            if (copy == times_.end() || upload == times_.end()) continue;
            std::printf("64 MiB version %d: server %.0f MiB/s, copy %.0f MiB/s, ratio %.2f (target >= %.1f)\n",
                        version, 64000.0 / upload->second, 64000.0 / copy->second, copy->second / upload->second,
                        targets[version - 1]);
        }
    }

protected:
    void keep(const std::string& name, double time) override { times_[name] = time; }
};

}  // namespace

int main(int argc, char** argv) {
    Reporter reporter;
    return UlmaroBench::runBenchmarks(argc, argv, reporter);
}
