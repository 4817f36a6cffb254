// The Release server program in a tree on disk (scripts/bench ServerBench).
// The tree lies under build/bench (or $ULMARO_BENCH_DIR), never on tmpfs,
// where fsync is free.
//
// Small files: 50 concurrent clients each upload 100 files of 4 KiB in
// protocol version 2, one connection per client, all 5,000 files checked,
// in both durability modes ("file" and "batch"), against two baselines in
// the same run and directory (both directories grown to 20,000 entries first,
// and every removal between runs synced before the next): "each", 50 connections sending length and
// bytes to threads that write a new file, fsync it, rename it and fsync the
// directory for every file; and "group", the same with one syncfs for each
// round of the 50 writers instead. Targets: "file" at least 0.9 of "each",
// "batch" at least 0.9 of "group" (without the transfer log's line per
// file); the line per file costs at most 5 % of files/s in each mode. The
// system calls and syncs per stored file are counted around a run of each
// mode with 10 and with 50 clients, the transfer line per file written, by strace
// (each call by name) and by perf (the totals and the syncs, without
// slowing the server down), where they are installed, and the server's read
// and write calls from /proc/PID/io. Target: at most 12 per file in batch
// mode at 50 clients (perf).
//
// Scaling: 1, 10, 50 and 200 clients of 100 files each in both modes, and
// "group" with 200 writers. Targets: files/s at 200 clients at least that at
// 50, and batch mode at 200 clients at least 0.9 of "group" with 200 writers.
//
// Then one file of 64 MiB in version 1 and in version 2, in each mode,
// each right after a raw socket-to-file copy of the same file with the same
// syncs: version 1 at least 0.9 of the copy's rate, version 2 0.85. Last,
// 2,000 idle connections: the server's resident memory (at most 200 MiB), a
// PING and a 4 KiB upload answered meanwhile, and its thread count before,
// with them open and after they close.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <regex>
#include <sstream>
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
constexpr int kMostClients = 200;
constexpr size_t kFileSize = 4096;
constexpr size_t kLargeSize = 64u << 20;
constexpr int kIdleConnections = 2000;
constexpr int kIdlePerAddress = 500;
constexpr char kTag[] = "FL_TY_W2K_PRC";
const char* const kModes[] = {"file", "batch"};

namespace fs = std::filesystem;

using UlmaroBench::connectTo;
using UlmaroBench::listenOnLoopback;
using UlmaroBench::readAll;
using UlmaroBench::regularFilesUnder;
using UlmaroBench::writeAll;

// Writes out what is pending on the directory's volume (the removals
// above all), so that the next timed run does not pay for them.
void syncVolume(const std::string& directory) {
    const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::syncfs(fd);
    ::close(fd);
}

void removeFilesUnder(const std::string& directory) {
    for (const auto& entry : fs::recursive_directory_iterator(directory)) {
        if (entry.is_regular_file()) fs::remove(entry.path());
    }
    syncVolume(directory);
}

// A directory that once held thousands of entries keeps their blocks: grown
// so from the start, its first run is no faster than the later ones.
void growDirectory(const std::string& directory, int entries) {
    for (int n = 0; n < entries; ++n) {
        std::ofstream(directory + "/grow-" + std::to_string(n)) << 'x';
    }
    removeFilesUnder(directory);
}

// The laid-out tree with the server running in one durability mode at a
// time, and the client files.
class Bench {
public:
    Bench() {
        const std::string root = tree_.root();
        fs::create_directories(root + "/clients");
        fs::create_directories(raw());
        const std::string content(kFileSize, 'x');
        for (int client = 0; client < kMostClients; ++client) {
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
        growDirectory(raw(), kMostClients * kFilesPerClient);
        growDirectory(incoming(), kMostClients * kFilesPerClient);
    }

    // The server running with "protocol.durability" set to mode, and the
    // NOTICE of every stored file ("log.transfers") on or off.
    void serve(const std::string& mode, bool transferLog = false) {
        if (mode == mode_ && transferLog == transferLog_ && tree_.pid() > 0) return;
        tree_.stop();
        tree_.editConfiguration("durability(String) = \"" + mode_ + "\"", "durability(String) = \"" + mode + "\"");
        tree_.editConfiguration(std::string("transfers(Bool) = \"") + (transferLog_ ? "true" : "false") + "\"",
                                std::string("transfers(Bool) = \"") + (transferLog ? "true" : "false") + "\"");
        mode_ = mode;
        transferLog_ = transferLog;
        tree_.start();
    }

    uint16_t port() const { return tree_.port(); }
    pid_t pid() const { return tree_.pid(); }
    std::string incoming() const { return tree_.incoming(); }
    std::string raw() const { return tree_.root() + "/raw"; }
    const std::vector<std::vector<std::string>>& batches() const { return batches_; }
    const std::string& large() const { return large_; }
    // The files go, their directories stay: a directory that once held
    // thousands of entries costs more to search, for the server's and the
    // baselines' alike (both are grown so at the start). The removals are
    // synced before the next run.
    void clearRaw() const { removeFilesUnder(raw()); }
    void clearIncoming() const { removeFilesUnder(incoming()); }

private:
    UlmaroBench::ServerTree tree_;
    // As the laid-out configuration has them.
    std::string mode_ = "batch";
    bool transferLog_ = true;
    std::vector<std::vector<std::string>> batches_;
    std::string large_;
};

Bench& bench() {
    static Bench instance;
    return instance;
}

// clients clients upload their 100 files each at once; false (with the
// reason) when an upload failed or a file is missing.
bool uploadSmallFiles(Bench& b, int clients, std::string& failure) {
    const UlmaroTest::UploadClient client("127.0.0.1", b.port());
    std::vector<int32_t> results(static_cast<size_t>(clients), -1);
    std::vector<std::thread> threads;
    for (int n = 0; n < clients; ++n) {
        threads.emplace_back([&, n] { results[n] = client.upload(b.batches()[n], kTag, 2); });
    }
    for (std::thread& thread : threads) thread.join();
    for (int32_t result : results) {
        if (result != 0) {
            failure = "an upload failed: " + std::to_string(result);
            return false;
        }
    }
    const size_t arrived = regularFilesUnder(b.incoming());
    if (arrived != static_cast<size_t>(clients * kFilesPerClient)) {
        failure = "files arrived: " + std::to_string(arrived);
        return false;
    }
    return true;
}

void uploadRounds(benchmark::State& state, bool transferLog) {
    Bench& b = bench();
    const auto clients = static_cast<int>(state.range(1));
    b.serve(kModes[state.range(0)], transferLog);
    for (auto _ : state) {
        state.PauseTiming();
        b.clearIncoming();
        state.ResumeTiming();
        std::string failure;
        if (!uploadSmallFiles(b, clients, failure)) state.SkipWithError(failure.c_str());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * clients * kFilesPerClient);
}

// Arguments: the mode (0 "file", 1 "batch") and the number of clients.
void BM_Server(benchmark::State& state) { uploadRounds(state, false); }

// The same with the NOTICE of every stored file written to the log.
void BM_ServerLogged(benchmark::State& state) { uploadRounds(state, true); }

// Arguments: 0 "each" (every file and its directory synced), 1 "group" (one
// syncfs for each round of the writers); the writers (connections).
void BM_Baseline(benchmark::State& state) {
    Bench& b = bench();
    const std::string content(kFileSize, 'x');
    const bool group = state.range(0) == 1;
    const auto writers = static_cast<int>(state.range(1));
    for (auto _ : state) {
        state.PauseTiming();
        b.clearRaw();
        uint16_t port = 0;
        const int listener = listenOnLoopback(writers, port);
        const int volume = ::open(b.raw().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        std::barrier round(writers, [volume]() noexcept { ::syncfs(volume); });
        const UlmaroBench::RawSync sync = [&](int fd) {
            if (fd == UlmaroBench::kRawLeaving) {
                if (group) round.arrive_and_drop();
                return true;
            }
            if (!group) return ::fsync(fd >= 0 ? fd : -fd - 1) == 0;
            if (fd < 0) round.arrive_and_wait();
            return true;
        };
        state.ResumeTiming();
        std::vector<std::thread> servers;
        std::thread acceptor([&] {
            for (int n = 0; n < writers; ++n) {
                const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0) return;
                const int on = 1;
                ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
                servers.emplace_back(UlmaroBench::serveRawWith, fd, b.raw(), n, sync);
            }
        });
        std::vector<std::thread> clients;
        for (int n = 0; n < writers; ++n) {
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
        ::close(volume);
        if (regularFilesUnder(b.raw()) != static_cast<size_t>(writers * kFilesPerClient)) {
            state.SkipWithError("the baseline lost files");
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * writers * kFilesPerClient);
}

// The server's read and write calls so far (/proc/PID/io).
std::map<std::string, long> processIo(pid_t pid) {
    std::map<std::string, long> fields;
    std::ifstream io("/proc/" + std::to_string(pid) + "/io");
    std::string name;
    long value = 0;
    while (io >> name >> value) fields[name.substr(0, name.size() - 1)] = value;
    return fields;
}

// The server's system calls during one upload of 100 files by each client,
// by name ("total" for all of them), counted by strace (every call by name,
// but slowing the server down, so that fewer files share a sync) or by perf
// (the totals, syncs, futex and poll from the kernel's trace points, at
// little cost). Empty when the tool is missing or may not trace.
std::map<std::string, long> countCalls(Bench& b, int clients, bool withPerf, std::string& failure) {
    const std::string output = b.raw() + "/calls.txt";
    ::unlink(output.c_str());
    const std::string pid = std::to_string(b.pid());
    const pid_t tracer = ::fork();
    if (tracer == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        if (withPerf) {
            ::execlp("perf", "perf", "stat", "-x", ",", "-o", output.c_str(), "-e",
                     "raw_syscalls:sys_enter,syscalls:sys_enter_fsync,syscalls:sys_enter_fdatasync,"
                     "syscalls:sys_enter_syncfs,syscalls:sys_enter_futex,syscalls:sys_enter_poll",
                     "-p", pid.c_str(), static_cast<char*>(nullptr));
        } else {
            ::execlp("strace", "strace", "-f", "-c", "-o", output.c_str(), "-p", pid.c_str(), static_cast<char*>(nullptr));
        }
        ::_exit(127);
    }
    // Neither says when it is attached: give it time to reach every thread.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const bool ok = uploadSmallFiles(b, clients, failure);
    ::kill(tracer, SIGINT);
    int status = 0;
    ::waitpid(tracer, &status, 0);
    std::map<std::string, long> calls;
    if (!ok) return calls;
    std::ifstream table(output);
    std::string line;
    const std::regex straceRow(R"(^\s*[\d.]+\s+[\d.]+\s+\d+\s+(\d+)\s+(?:\d+\s+)?(\w+)\s*$)");
    const std::regex perfRow(R"(^(\d+),[^,]*,(?:raw_syscalls:sys_enter|syscalls:sys_enter_(\w+)),.*$)");
    while (std::getline(table, line)) {
        std::smatch match;
        if (withPerf && std::regex_match(line, match, perfRow)) {
            calls[match[2].matched ? match[2].str() : "total"] = std::stol(match[1]);
        } else if (!withPerf && std::regex_match(line, match, straceRow)) {
            calls[match[2]] = std::stol(match[1]);
        }
    }
    if (calls.empty()) failure = withPerf ? "perf counted nothing" : "strace counted nothing";
    return calls;
}

// Arguments: the mode (0 "file", 1 "batch"), the clients and the tool (0
// strace, 1 perf). Counters per stored file: syscalls, without_futex (the
// waits of threads for each other), syncs (fsync, fdatasync, syncfs),
// read_write (the read and write calls, from /proc/PID/io).
void BM_SystemCalls(benchmark::State& state) {
    Bench& b = bench();
    b.serve(kModes[state.range(0)], true);
    const auto clients = static_cast<int>(state.range(1));
    const bool withPerf = state.range(2) == 1;
    const double files = clients * kFilesPerClient;
    for (auto _ : state) {
        b.clearIncoming();
        const std::map<std::string, long> before = processIo(b.pid());
        std::string failure;
        std::map<std::string, long> calls = countCalls(b, clients, withPerf, failure);
        const std::map<std::string, long> after = processIo(b.pid());
        if (calls.empty()) {
            state.SkipWithError(failure.c_str());
            continue;
        }
        // Both tools give a total: perf's is every call, strace's its table's.
        const long total = calls["total"];
        state.counters["syscalls"] = static_cast<double>(total) / files;
        state.counters["without_futex"] = static_cast<double>(total - calls["futex"]) / files;
        state.counters["syncs"] = static_cast<double>(calls["fsync"] + calls["fdatasync"] + calls["syncfs"]) / files;
        state.counters["read_write"] =
            static_cast<double>(after.at("syscr") + after.at("syscw") - before.at("syscr") - before.at("syscw")) / files;
        std::printf("system calls per stored file (%s), %s mode, %d clients, a transfer line per file: all %.2f;",
                    withPerf ? "perf" : "strace", kModes[state.range(0)], clients, static_cast<double>(total) / files);
        for (const auto& [name, count] : calls) {
            if (name != "total" && static_cast<double>(count) / files >= 0.05) {
                std::printf(" %s %.2f", name.c_str(), static_cast<double>(count) / files);
            }
        }
        std::printf("\n");
    }
}

// Arguments: the protocol version and the mode (0 "file", 1 "batch").
void BM_ServerLargeFile(benchmark::State& state) {
    Bench& b = bench();
    b.serve(kModes[state.range(1)]);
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

// A socket-to-file copy of the same file with the server's syncs: the file
// read and sent, its bytes written into a new file, synced, renamed, the
// directory synced, one byte back. The argument only tells the runs apart.
void BM_RawLargeFile(benchmark::State& state) {
    Bench& b = bench();
    std::vector<char> chunk(1u << 20);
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
        const int source = ::open(b.large().c_str(), O_RDONLY | O_CLOEXEC);
        bool ok = fd >= 0 && source >= 0;
        for (size_t sent = 0; ok && sent < kLargeSize; sent += chunk.size()) {
            ok = readAll(source, chunk.data(), chunk.size()) && writeAll(fd, chunk.data(), chunk.size());
        }
        if (source >= 0) ::close(source);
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
    b.serve("batch");
    const UlmaroTest::UploadClient client("127.0.0.1", b.port());
    for (auto _ : state) {
        b.clearIncoming();
        const long threadsBefore = UlmaroTest::processStatusField(b.pid(), "Threads");
        std::vector<int> connections;
        // Spread over addresses other than the pinger's, each within its
        // shipped share of max-connections, as a fleet's agents are.
        for (int n = 0; n < kIdleConnections; ++n) {
            const int fd = connectTo(b.port(), INADDR_LOOPBACK + 1 + static_cast<uint32_t>(n / kIdlePerAddress));
            if (fd < 0) break;
            connections.push_back(fd);
        }
        // Every accepted connection has its thread by now.
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        const long threadsOpen = UlmaroTest::processStatusField(b.pid(), "Threads");
        const long residentKiB = UlmaroTest::processStatusField(b.pid(), "VmRSS");
        auto start = std::chrono::steady_clock::now();
        bool pinged = false;
        try {
            Ulmaro::Protocol pinger;
            if (client.connect(pinger)) {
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
        const long threadsAfter = UlmaroTest::processStatusField(b.pid(), "Threads");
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

// The baselines run between the modes, so that each ratio compares adjacent
// runs; the transfer log's line per file right after the same mode without it.
BENCHMARK(BM_Baseline)->Args({0, kClients})->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Server)->Args({0, kClients})->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_ServerLogged)->Args({0, kClients})->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Baseline)->Args({1, kClients})->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Server)->Args({1, kClients})->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_ServerLogged)->Args({1, kClients})->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_SystemCalls)
    ->ArgsProduct({{0, 1}, {10, kClients}, {0, 1}})
    ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_Server)
    ->ArgsProduct({{0, 1}, {1, 10, kClients, kMostClients}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1)
    ->Name("BM_Scaling");
// The group-commit limit of 200 writers, for batch mode at 200 clients.
BENCHMARK(BM_Baseline)->Args({1, kMostClients})->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
// Each upload right after a copy of its own, so that each ratio compares adjacent runs.
BENCHMARK(BM_RawLargeFile)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_ServerLargeFile)->Args({1, 1})->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_RawLargeFile)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_ServerLargeFile)->Args({2, 1})->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_RawLargeFile)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_ServerLargeFile)->Args({1, 0})->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_RawLargeFile)->Arg(3)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_ServerLargeFile)->Args({2, 0})->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_IdleConnections)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

class Reporter : public UlmaroBench::TimesReporter {
public:
    void Finalize() override {
        ConsoleReporter::Finalize();
        const double files = kClients * kFilesPerClient;
        const auto rate = [&](const std::string& name, double count) {
            const auto found = times_.find(name);
            return found == times_.end() ? 0.0 : count / found->second * 1000.0;
        };
        const double each = rate("BM_Baseline/0/50/iterations:3/real_time", files);
        const double group = rate("BM_Baseline/1/50/iterations:3/real_time", files);
        const double file = rate("BM_Server/0/50/iterations:3/real_time", files);
        const double batch = rate("BM_Server/1/50/iterations:3/real_time", files);
        const double fileLogged = rate("BM_ServerLogged/0/50/iterations:3/real_time", files);
        const double batchLogged = rate("BM_ServerLogged/1/50/iterations:3/real_time", files);
        std::printf("small files, files/s: each %.0f, group %.0f, file mode %.0f, batch mode %.0f\n", each, group,
                    file, batch);
        std::printf("  with the transfer line per stored file: file mode %.0f, batch mode %.0f\n", fileLogged,
                    batchLogged);
        if (file > 0 && batch > 0 && fileLogged > 0 && batchLogged > 0) {
            std::printf("  transfer log on/off: file mode %.3f, batch mode %.3f (target >= 0.95)\n", fileLogged / file,
                        batchLogged / batch);
        }
        if (each > 0 && group > 0 && file > 0 && batch > 0) {
            std::printf("  file/each %.2f (target >= 0.9), batch/group %.2f (target >= 0.9), batch/each %.2f, "
                        "file/group %.2f\n",
                        file / each, batch / group, batch / each, file / group);
        }
        for (int mode = 0; mode < 2; ++mode) {
            std::printf("scaling, %s mode, files/s:", kModes[mode]);
            double at50 = 0;
            double at200 = 0;
            for (int clients : {1, 10, kClients, kMostClients}) {
                const double value =
                    rate("BM_Scaling/" + std::to_string(mode) + "/" + std::to_string(clients) + "/iterations:1/real_time",
                         clients * kFilesPerClient);
                std::printf(" %d clients %.0f;", clients, value);
                if (clients == kClients) at50 = value;
                if (clients == kMostClients) at200 = value;
            }
            std::printf(" 200/50 %.2f (target >= 1.0)\n", at50 > 0 ? at200 / at50 : 0.0);
            const double group200 =
                rate("BM_Baseline/1/" + std::to_string(kMostClients) + "/iterations:1/real_time",
                     kMostClients * kFilesPerClient);
            if (mode == 1 && group200 > 0) {
                std::printf("  group with 200 writers %.0f files/s; batch at 200 clients / group %.2f (target >= 0.9)\n",
                            group200, at200 / group200);
            }
        }
        if (calls_ > 0) std::printf("system calls per stored file, batch mode, 50 clients, a transfer line per file (perf): "
                                    "%.2f; / 12 %.2f (target <= 1.0)\n", calls_, calls_ / 12.0);
        const double targets[] = {0.9, 0.85};
        int run = 0;
        for (const int mode : {1, 0}) {
            for (int version = 1; version <= 2; ++version, ++run) {
                const auto copy = times_.find("BM_RawLargeFile/" + std::to_string(run) + "/iterations:3/real_time");
                const auto upload = times_.find("BM_ServerLargeFile/" + std::to_string(version) + "/" +
                                                std::to_string(mode) + "/iterations:3/real_time");
                if (copy == times_.end() || upload == times_.end()) continue;
                std::printf("64 MiB version %d, %s mode: server %.0f MiB/s, copy %.0f MiB/s, ratio %.2f (target >= "
                            "%.2f)\n",
                            version, kModes[mode], 64000.0 / upload->second, 64000.0 / copy->second,
                            copy->second / upload->second, targets[version - 1]);
            }
        }
    }

    void ReportRuns(const std::vector<Run>& runs) override {
        TimesReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            const auto counter = run.counters.find("syscalls");
            if (!run.error_occurred && counter != run.counters.end() &&
                run.benchmark_name().rfind("BM_SystemCalls/1/50/1/", 0) == 0) {
                calls_ = counter->second.value;
            }
        }
    }

protected:
    void keep(const std::string& name, double time) override { times_[name] = time; }

private:
    // System calls per stored file, batch mode, 50 clients, by perf.
    double calls_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
    Reporter reporter;
    return UlmaroBench::runBenchmarks(argc, argv, reporter);
}
