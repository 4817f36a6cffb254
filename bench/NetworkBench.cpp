// Throughput of the transfer checksum against the byte-by-byte rule, and of
// version-1 and version-2 file transfers over loopback against a raw copy of
// the same bytes from a socket into a file, in one run. The ratios follow the
// table.
#include <benchmark/benchmark.h>

#include "BenchMain.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "network/CheckSum.h"
#include "network/FileReceiver.h"
#include "network/Protocol.h"
#include "network/SocketHandle.h"

namespace {

// Block size for the raw copy's reads, sends and receives.
constexpr size_t kBlock = 65536;

// Fills count bytes from a fixed seed with three shift-and-xor steps per byte, keeping the low
// eight bits; the same count always yields the same bytes, so every source and checksum input is
// repeatable.
std::string pseudoRandom(size_t count) {
    std::string bytes(count, '\0');
    uint64_t x = 0x9E3779B97F4A7C15ULL;
    for (char& c : bytes) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        c = static_cast<char>(x);
    }
    return bytes;
}

// The rule as written, one byte after the other.
uint64_t byteByByte(const std::string& bytes) {
    uint64_t sum = 0;
    // Multiplies by 37 and adds each byte read as signed, wrapping modulo 2^64; for the bytes 'A'
    // and 'B' the sum goes 65, then 65 × 37 + 66 = 2471, and a byte 0xFF adds 2^64 − 1, that is
    // subtracts 1.
    for (const char c : bytes) sum = sum * 37 + static_cast<uint64_t>(static_cast<int64_t>(static_cast<int8_t>(c)));
    return sum;
}

// One MiB of input per iteration; DoNotOptimize on the data and the result keeps the loop from
// being removed.
void BM_CheckSumByteByByte(benchmark::State& state) {
    const std::string bytes = pseudoRandom(1 << 20);
    for (auto _ : state) {
        benchmark::DoNotOptimize(bytes.data());
        benchmark::DoNotOptimize(byteByByte(bytes));
    }
    // Bytes per second are reported so the two checksum runs compare directly.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes.size()));
}

// Same input and reporting as the byte-by-byte run, so the ratio of their times is the speed-up.
void BM_CheckSum(benchmark::State& state) {
    const std::string bytes = pseudoRandom(1 << 20);
    for (auto _ : state) {
        benchmark::DoNotOptimize(bytes.data());
        benchmark::DoNotOptimize(Ulmaro::CheckSum::of(bytes));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes.size()));
}

// Files live in one directory for the run.
class Workspace {
public:
    // mkdtemp rewrites the XXXXXX of the string in place and creates the directory; a failure
    // throws.
    Workspace() {
        std::string pattern = (std::filesystem::temp_directory_path() / "ulmaro-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
        path_ = pattern;
    }
    ~Workspace() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }

    // A source file of that many bytes, made once.
    std::string source(size_t size) {
        // The size is in the name, so each size is made once, for example source-67108864 for 64
        // MiB, and later benchmarks and repetitions reuse the file.
        const std::string path = path_ + "/source-" + std::to_string(size);
        if (!std::filesystem::exists(path)) {
            const std::string bytes = pseudoRandom(size);
            FILE* out = std::fopen(path.c_str(), "wb");
            if (out == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), out) != bytes.size()) {
                throw std::runtime_error("cannot write " + path);
            }
            std::fclose(out);
        }
        return path;
    }
    // One target path is shared; each iteration removes the file before the next writes it.
    std::string target() const { return path_ + "/target.in"; }

private:
    std::string path_;
};

// Made on first use and removed at exit with all its files.
Workspace& workspace() {
    static Workspace instance;
    return instance;
}

// A connected loopback TCP pair, both ends with TCP_NODELAY as the program sets it.
struct Connection {
    int sending = -1;
    int receiving = -1;

    // Binds loopback port 0 and reads the chosen port back; the blocking connect completes through
    // the listen backlog before accept4 is called on the same thread, after which the listener is
    // no longer needed.
    Connection() {
        const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 1) != 0 ||
            ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("listen");
        }
        sending = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::connect(sending, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            throw std::runtime_error("connect");
        }
        receiving = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        ::close(listener);
        const int on = 1;
        ::setsockopt(sending, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        ::setsockopt(receiving, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
};

// The same bytes with no protocol: the file read and sent in blocks, received
// and written to the target. Synced, the target is stored as durably as a
// received file (which is synced before it takes its name); unsynced, the
// copy ends in the page cache.
template <bool Synced>
void BM_RawCopy(benchmark::State& state) {
    // The receiver knows the size in advance, so it stops after exactly that many bytes with no
    // end marker.
    const auto size = static_cast<size_t>(state.range(0));
    const std::string source = workspace().source(size);
    const std::string target = workspace().target();
    Connection connection;
    std::vector<char> inBlock(kBlock);
    std::vector<char> outBlock(kBlock);
    for (auto _ : state) {
        // The sender thread is made each iteration, so thread start is inside the timing as it is
        // in BM_Transfer.
        std::thread sender([&] {
            const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
            ssize_t n = 0;
            while ((n = ::read(in, outBlock.data(), outBlock.size())) > 0) {
                // send may take part of a block; the inner loop goes on until the whole block is
                // out.
                for (ssize_t done = 0; done < n;) done += ::send(connection.sending, outBlock.data() + done, n - done, 0);
            }
            ::close(in);
        });
        const int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        size_t missing = size;
        while (missing > 0) {
            // Never asks for more than is still missing, so nothing past the file is read.
            const ssize_t got = ::recv(connection.receiving, inBlock.data(), std::min(missing, inBlock.size()), 0);
            if (got <= 0) throw std::runtime_error("recv");
            if (::write(out, inBlock.data(), static_cast<size_t>(got)) != got) throw std::runtime_error("write");
            missing -= static_cast<size_t>(got);
        }
        // Synced is a template argument, so each instantiation either always or never syncs.
        if (Synced) ::fsync(out);
        ::close(out);
        // The join comes after the receive, so the whole file has arrived before the sender is
        // waited for.
        sender.join();
        ::unlink(target.c_str());
    }
    ::close(connection.sending);
    ::close(connection.receiving);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}

template <int Version>
void BM_Transfer(benchmark::State& state) {
    const auto size = static_cast<size_t>(state.range(0));
    const std::string source = workspace().source(size);
    const std::string target = workspace().target();
    Connection connection;
    // The two handles wrap the ends of one connection for all iterations; the protocols keep
    // pointers to them, so they must outlive the loop.
    Ulmaro::SocketHandle sending;
    Ulmaro::SocketHandle receiving;
    sending.setSocket(connection.sending);
    receiving.setSocket(connection.receiving);
    Ulmaro::Protocol sender(&sending);
    Ulmaro::Protocol receiver(&receiving);
    for (auto _ : state) {
        bool sent = false;
        // The sender runs on its own thread while this thread receives; sent is read only after
        // the join, which makes the thread's write visible.
        std::thread thread([&] { sent = Version == 1 ? sender.sendFile(source) : sender.sendFileV2(source); });
        // Version selects both the send call and the receiver's version, so both ends use the same
        // one.
        Ulmaro::FileReceiver(receiver).receiveAnswered(target, Version);
        thread.join();
        // A failed send marks the run failed.
        if (!sent) state.SkipWithError("the transfer failed");
        // Removing the target makes each iteration write a new file.
        std::filesystem::remove(target);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}

// 4 KiB, 1 MiB and 64 MiB per file, in milliseconds of real time, since the work spans two
// threads.
void sizes(benchmark::internal::Benchmark* bench) {
    bench->Arg(4096)->Arg(1 << 20)->Arg(64 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK(BM_CheckSumByteByByte)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CheckSum)->Unit(benchmark::kMicrosecond);
// The template argument appears in the benchmark's name, as in BM_RawCopy<true>/4096/real_time,
// which is the key Finalize looks up.
BENCHMARK_TEMPLATE(BM_RawCopy, true)->Apply(sizes);
BENCHMARK_TEMPLATE(BM_RawCopy, false)->Apply(sizes);
BENCHMARK_TEMPLATE(BM_Transfer, 1)->Apply(sizes);
BENCHMARK_TEMPLATE(BM_Transfer, 2)->Apply(sizes);

// The console table, then each measurement against its reference.
// Each pair compared shares its time unit.
class RatioReporter : public UlmaroBench::TimesReporter {
public:
    // Each ratio is reference time over measured time, which is measured throughput over reference
    // throughput; for example a 64 MiB raw copy of 100 ms and a version-1 transfer of 160 ms give
    // 0.63 against the target 0.60. Only the 64 MiB rows carry a target.
    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf("\nThroughput ratios (target in brackets):\n");
        ratio("checksum / byte-by-byte loop", "BM_CheckSum", "BM_CheckSumByteByByte", "at least 3");
        for (const char* kind : {"true", "false"}) {
            const std::string copy = std::string(kind) == "true" ? "synced raw copy" : "unsynced raw copy";
            // The size strings are the Arg values written out: 4096, 1 << 20 and 64 << 20.
            for (const std::string size : {"4096", "1048576", "67108864"}) {
                const std::string raw = "BM_RawCopy<" + std::string(kind) + ">/" + size + "/real_time";
                const bool large = size == "67108864";
                ratio("version 1 / " + copy + ", " + size + " bytes", "BM_Transfer<1>/" + size + "/real_time", raw,
                      large ? "at least 0.60" : "-");
                ratio("version 2 / " + copy + ", " + size + " bytes", "BM_Transfer<2>/" + size + "/real_time", raw,
                      large ? "at least 0.45" : "-");
            }
        }
    }

private:
    // A missing name, for example when a filter left a benchmark out, or a zero measured time
    // skips the line instead of dividing.
    void ratio(const std::string& label, const std::string& measured, const std::string& reference,
               const std::string& target) {
        const auto m = times_.find(measured);
        const auto r = times_.find(reference);
        if (m == times_.end() || r == times_.end() || m->second <= 0) return;
        std::printf("  %-52s %6.2f  [%s]\n", label.c_str(), r->second / m->second, target.c_str());
    }

};

}  // namespace

int main(int argc, char** argv) {
    RatioReporter reporter;
    return UlmaroBench::runBenchmarks(argc, argv, reporter);
}
