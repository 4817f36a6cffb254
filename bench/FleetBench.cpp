// A fleet of hosts against the server program (Release, as scripts/bench
// builds it): N hosts say hello with hellos of about 4 KiB (facts, patches and
// jobs drawn at random, as real hosts differ), from as many connections as
// --clients, then a steady state in which hosts say hello again at a rate
// and agents upload small files, while the client-info writer writes its
// file. Printed: hellos/s against a raw echo of the same bytes over the same
// connections (new hosts, then the same hellos again), resident memory per host, the file's size, the writer's CPU
// and bytes a minute, upload and hello p50/p99 with and without a write
// under way, the start-up with the file, and files lost (0).
//
//   bench_FleetBench [--hosts=100000] [--clients=16] [--steady-seconds=75]
//                    [--hellos-per-day=1 | --changed-percent=1]
//                    [--uploads-per-second=20] [--write-interval=PT60S]
//                    [--edges=0] [--hellos-only]
//
// The steady state starts once the first file holding every host is
// written. Scaled down (--hosts=10000 --write-interval=PT30S
// --steady-seconds=40) it runs in under two minutes. With --edges=1 or 2
// the uploads go to that many edge servers, which forward them to the
// server in TLS with the shipped job (as "More than one machine" sets them
// up; the hellos still come straight): upload times are the edges', and a
// file is lost when it never reaches the server (waited for up to two
// minutes after the steady state). --hellos-only stops after the hellos and
// their rates, for comparing the network path of two builds.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "EdgeTier.h"
#include "Hellos.h"
#include "ServerProbes.h"
#include "ServerTree.h"
#include "support/ProcessProbe.h"
#include "support/UploadClient.h"

namespace {

using Clock = std::chrono::steady_clock;
using UlmaroBench::connectTo;
using UlmaroBench::metric;
using UlmaroBench::ServerTree;

struct Options {
    int hosts = 100000;
    int clients = 16;
    int steadySeconds = 75;
    double hellosPerDay = 1;
    double changedPercent = -1;
    double uploadsPerSecond = 20;
    std::string writeInterval;
    int edges = 0;
    bool hellosOnly = false;
};

double seconds(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

std::string messageOf(const std::string& hello) {
    std::string message = "HEL_WLD3_REQ_";
    const auto length = static_cast<uint32_t>(hello.size());
    for (const int shift : {24, 16, 8, 0}) message += static_cast<char>((length >> shift) & 0xFF);
    return message + hello;
}

// One hello on a connection of its own from the loopback address given: sent,
// the 13-byte answer read, then the close awaited.
bool greet(uint16_t port, uint32_t from, const std::string& message) {
    const int fd = connectTo(port, from);
    if (fd < 0) return false;
    char reply[64];
    bool ok = UlmaroBench::writeAll(fd, message.data(), message.size()) && UlmaroBench::readAll(fd, reply, 13);
    while (ok && ::read(fd, reply, sizeof reply) > 0) {
    }
    ::close(fd);
    return ok;
}

// The raw echo: reads a hello's header and bytes, answers 13 bytes, closes.
class Echo {
public:
    explicit Echo(int threads) {
        listener_ = UlmaroBench::listenOnLoopback(1024, port_);
        for (int n = 0; n < threads; ++n) {
            threads_.emplace_back([this] {
                std::vector<char> buffer;
                for (;;) {
                    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                    if (fd < 0) return;
                    unsigned char header[17];
                    if (UlmaroBench::readAll(fd, header, sizeof header)) {
                        const uint32_t length = (uint32_t{header[13]} << 24) | (uint32_t{header[14]} << 16) |
                                                (uint32_t{header[15]} << 8) | header[16];
                        buffer.resize(length);
                        if (UlmaroBench::readAll(fd, buffer.data(), length)) UlmaroBench::writeAll(fd, "HEL_WLD3_RSP_", 13);
                    }
                    ::close(fd);
                }
            });
        }
    }
    ~Echo() {
        ::shutdown(listener_, SHUT_RDWR);
        ::close(listener_);
        for (auto& thread : threads_) thread.join();
    }
    uint16_t port() const { return port_; }

private:
    int listener_ = -1;
    uint16_t port_ = 0;
    std::vector<std::thread> threads_;
};

// The source address of the hello of host n: an address of its own, as
// hosts have, so that the server can know a host's hello said again from
// where it came (and the ports in TIME_WAIT never run out). The whole of
// 127/8 is loopback.
uint32_t sourceOf(int n) { return 0x7F000000u + 2 + static_cast<uint32_t>(n); }

// All hellos from the clients' threads; the seconds they took.
double sayHellos(uint16_t port, const std::vector<std::string>& messages, int clients, std::atomic<int>& failed) {
    const auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int t = 0; t < clients; ++t) {
        threads.emplace_back([&, t] {
            for (size_t n = static_cast<size_t>(t); n < messages.size(); n += static_cast<size_t>(clients)) {
                if (!greet(port, sourceOf(static_cast<int>(n)), messages[n])) ++failed;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    return seconds(start, Clock::now());
}

// The writer thread of the program, by the name it gives itself.
std::string writerTask(pid_t pid) {
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = ::opendir(tasks.c_str());
    std::string found;
    while (dir != nullptr) {
        const dirent* entry = ::readdir(dir);
        if (entry == nullptr) break;
        std::string comm;
        std::getline(std::ifstream(tasks + "/" + entry->d_name + "/comm"), comm);
        if (comm == "clientinfo") found = tasks + "/" + entry->d_name;
    }
    if (dir != nullptr) ::closedir(dir);
    return found;
}

// CPU seconds of a task (user and system).
double cpuOf(const std::string& task) {
    std::ifstream stat(task + "/stat");
    std::string text;
    std::getline(stat, text);
    const size_t close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    double ticks = 0;
    for (int n = 3; fields >> field; ++n) {
        if (n == 14 || n == 15) ticks += std::strtod(field.c_str(), nullptr);
    }
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Bytes a task handed to write calls.
double writtenBy(const std::string& task) {
    std::ifstream io(task + "/io");
    std::string line;
    while (std::getline(io, line)) {
        if (line.rfind("wchar:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr);
    }
    return 0;
}

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size())))];
}

struct Sample {
    Clock::time_point start;
    Clock::time_point end;
    double ms = 0;
};

// Samples split by whether a write was under way in their time.
void splitByWrites(const std::vector<Sample>& samples, const std::vector<std::pair<Clock::time_point, Clock::time_point>>& writes,
                   std::vector<double>& during, std::vector<double>& outside) {
    for (const Sample& s : samples) {
        const bool overlaps = std::any_of(writes.begin(), writes.end(),
                                          [&](const auto& w) { return s.start < w.second && w.first < s.end; });
        (overlaps ? during : outside).push_back(s.ms);
    }
}

Options parse(int argc, char** argv) {
    Options o;
    for (int n = 1; n < argc; ++n) {
        const std::string arg = argv[n];
        const auto value = [&](const char* name) -> const char* {
            const std::string prefix = std::string("--") + name + "=";
            return arg.rfind(prefix, 0) == 0 ? argv[n] + prefix.size() : nullptr;
        };
        if (const char* v = value("hosts")) o.hosts = std::atoi(v);
        if (const char* v = value("clients")) o.clients = std::max(1, std::atoi(v));
        if (const char* v = value("steady-seconds")) o.steadySeconds = std::atoi(v);
        if (const char* v = value("hellos-per-day")) o.hellosPerDay = std::strtod(v, nullptr);
        if (const char* v = value("changed-percent")) o.changedPercent = std::strtod(v, nullptr);
        if (const char* v = value("uploads-per-second")) o.uploadsPerSecond = std::strtod(v, nullptr);
        if (const char* v = value("write-interval")) o.writeInterval = v;
        if (const char* v = value("edges")) o.edges = std::clamp(std::atoi(v), 0, 2);
        if (arg == "--hellos-only") o.hellosOnly = true;
    }
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    const Options o = parse(argc, argv);
    std::printf("FleetBench: %d hosts, %d clients, steady state %d s\n", o.hosts, o.clients, o.steadySeconds);
    std::mt19937 random(42);
    std::vector<std::string> messages;
    messages.reserve(static_cast<size_t>(o.hosts));
    double helloBytes = 0;
    for (int n = 0; n < o.hosts; ++n) {
        messages.push_back(messageOf(helloOf("host" + std::to_string(n), 4096, random)));
        helloBytes += static_cast<double>(messages.back().size());
    }

    // The raw echo over the same kind of connections.
    std::atomic<int> failed{0};
    double echoSeconds = 0;
    {
        Echo echo(o.clients);
        echoSeconds = sayHellos(echo.port(), messages, o.clients, failed);
    }

    ServerTree tree;
    std::string clientinfo = "    clientinfo() = \"\" {\n        new-hosts-per-address(Integer) = \"0\" {}\n"
                             "        max-clients(Integer) = \"" + std::to_string(o.hosts + 1000) + "\" {}\n";
    if (!o.writeInterval.empty()) clientinfo += "        write-interval(TimeSpan) = \"" + o.writeInterval + "\" {}\n";
    tree.editConfiguration("    compression(String) = \"\" {}\n",
                           "    compression(String) = \"\" {}\n" + clientinfo + "    }\n");
    std::string keys;
    uint16_t tlsPort = 0;
    if (o.edges > 0) {
        keys = tree.root() + "/keys";
        std::filesystem::create_directories(keys);
        makeCertificates(keys);
        tlsPort = serveTls(tree, keys);
    }
    tree.start();
    std::vector<std::unique_ptr<ServerTree>> edges;
    for (int n = 0; n < o.edges; ++n) edges.push_back(UlmaroBench::makeEdge(tree, 0, tlsPort, keys));
    const auto metricsPort = static_cast<uint16_t>(tree.port() + 1);
    const std::string file = tree.root() + "/Configuration/ulmaro_client_info.json";
    const std::string temp = tree.root() + "/Configuration/ulmaro_client_info_temp.json";
    const long rssStart = UlmaroTest::processStatusField(tree.pid(), "VmRSS");
    std::atomic<int> helloFailed{0};
    const std::string serverTask = "/proc/" + std::to_string(tree.pid());
    const double cpuStart = cpuOf(serverTask);
    const double helloSeconds = sayHellos(tree.port(), messages, o.clients, helloFailed);
    const double cpuFilled = cpuOf(serverTask);
    const long rssFilled = UlmaroTest::processStatusField(tree.pid(), "VmRSS");
    // Every host again with the text of its first hello, as hosts whose
    // facts did not change say hello day after day.
    std::atomic<int> againFailed{0};
    const double againSeconds = sayHellos(tree.port(), messages, o.clients, againFailed);
    const double cpuAgain = cpuOf(serverTask);
    const auto printHellos = [&] {
        std::printf("\nhellos (%.0f bytes each on average), goals in brackets:\n", helloBytes / o.hosts);
        std::printf("  raw echo:                 %10.0f /s\n", o.hosts / echoSeconds);
        std::printf("  server:                   %10.0f /s, %d failed; ratio %.2f [>= 0.5]\n", o.hosts / helloSeconds,
                    helloFailed.load(), echoSeconds / helloSeconds);
        std::printf("  server, the same hellos again: %5.0f /s, %d failed; ratio %.2f [>= 0.5]\n",
                    o.hosts / againSeconds, againFailed.load(), echoSeconds / againSeconds);
        std::printf("  server CPU a hello:       %10.0f us new, %.0f us again\n", (cpuFilled - cpuStart) * 1e6 / o.hosts,
                    (cpuAgain - cpuFilled) * 1e6 / o.hosts);
    };
    if (o.hellosOnly) {
        tree.stop();
        printHellos();
        return helloFailed.load() == 0 && againFailed.load() == 0 ? 0 : 1;
    }
    const std::string writer = writerTask(tree.pid());
    // The steady state starts after the first file that holds every host:
    // that write renders all of them and is the fill's, not the minute's.
    const auto settleStart = Clock::now();
    const auto writing = [&] {
        struct stat st {};
        return ::stat(temp.c_str(), &st) == 0;
    };
    // A write under way began before the last hellos; the next one holds them all.
    for (const bool until : {false, true, false}) {
        while (writing() != until && seconds(settleStart, Clock::now()) < 600) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    const double settleSeconds = seconds(settleStart, Clock::now());

    // The steady state: hellos again at the rate, uploads, and a watch on the writer's temporary file.
    const double hellosPerSecond = o.changedPercent >= 0 ? o.hosts * o.changedPercent / 100 / 60
                                                         : o.hosts * o.hellosPerDay / 86400;
    std::atomic<bool> stop{false};
    std::mutex mutex;
    std::vector<std::pair<Clock::time_point, Clock::time_point>> writes;
    std::vector<Sample> uploads;
    std::vector<Sample> hellos;
    long rssMaxWriting = 0;
    double rssOutsideSum = 0;
    int rssOutsideCount = 0;
    std::atomic<int> acknowledged{0};
    std::atomic<int> uploadFailed{0};
    const double cpuBefore = writer.empty() ? 0 : cpuOf(writer);
    const double writtenBefore = writer.empty() ? 0 : writtenBy(writer);
    const auto steadyStart = Clock::now();
    std::thread watcher([&] {
        bool writing = false;
        Clock::time_point since;
        for (int n = 0; !stop; ++n) {
            struct stat st {};
            const bool now = ::stat(temp.c_str(), &st) == 0;
            if (now && !writing) since = Clock::now();
            if (!now && writing) {
                std::lock_guard<std::mutex> hold(mutex);
                writes.emplace_back(since, Clock::now());
            }
            writing = now;
            if (n % 25 == 0) {
                const long rss = UlmaroTest::processStatusField(tree.pid(), "VmRSS");
                if (writing) {
                    rssMaxWriting = std::max(rssMaxWriting, rss);
                } else {
                    rssOutsideSum += static_cast<double>(rss);
                    ++rssOutsideCount;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    // The edges' forwarding job, started again and again while files come.
    std::atomic<bool> forwarding{true};
    std::thread forwarder([&] {
        while (forwarding && !edges.empty()) {
            for (const auto& edge : edges) UlmaroBench::startFirstJob(edge->port());
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
    });
    std::thread helloer([&] {
        std::mt19937 pick(7);
        const auto period = std::chrono::duration<double>(hellosPerSecond > 0 ? 1 / hellosPerSecond : 1e9);
        auto next = Clock::now();
        while (!stop) {
            const int n = static_cast<int>(pick() % static_cast<uint32_t>(o.hosts));
            const auto start = Clock::now();
            if (!greet(tree.port(), sourceOf(n), messages[static_cast<size_t>(n)])) ++helloFailed;
            const auto end = Clock::now();
            {
                std::lock_guard<std::mutex> hold(mutex);
                hellos.push_back({start, end, seconds(start, end) * 1000});
            }
            next += std::chrono::duration_cast<Clock::duration>(period);
            std::this_thread::sleep_until(std::min(next, Clock::now() + std::chrono::seconds(1)));
        }
    });
    const int uploaders = 4;
    std::vector<std::thread> agents;
    const std::string files = tree.root() + "/fleet-files";
    std::filesystem::create_directories(files);
    for (int a = 0; a < uploaders; ++a) {
        agents.emplace_back([&, a] {
            const uint16_t port = edges.empty() ? tree.port() : edges[static_cast<size_t>(a) % edges.size()]->port();
            const UlmaroTest::UploadClient client("127.0.0.1", port);
            const auto period = std::chrono::duration<double>(uploaders / o.uploadsPerSecond);
            auto next = Clock::now();
            for (int n = 0; !stop; ++n) {
                const std::string path = files + "/a" + std::to_string(a) + "-" + std::to_string(n) + ".dat";
                std::ofstream(path) << std::string(2048, static_cast<char>('a' + n % 26));
                const auto start = Clock::now();
                const int32_t result = client.upload({path}, "FL_TY_W2K_PRC", 2);
                const auto end = Clock::now();
                if (result == 0) {
                    ++acknowledged;
                    std::lock_guard<std::mutex> hold(mutex);
                    uploads.push_back({start, end, seconds(start, end) * 1000});
                } else {
                    ++uploadFailed;
                }
                next += std::chrono::duration_cast<Clock::duration>(period);
                std::this_thread::sleep_until(next);
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::seconds(o.steadySeconds));
    stop = true;
    helloer.join();
    for (auto& agent : agents) agent.join();
    watcher.join();
    const double steadySeconds = seconds(steadyStart, Clock::now());
    const double writerCpu = writer.empty() ? -1 : cpuOf(writer) - cpuBefore;
    const double writerBytes = writer.empty() ? -1 : writtenBy(writer) - writtenBefore;
    const long rssSteady = UlmaroTest::processStatusField(tree.pid(), "VmRSS");
    struct stat fileStatus {};
    const double fileBytes = ::stat(file.c_str(), &fileStatus) == 0 ? static_cast<double>(fileStatus.st_size) : -1;
    // Through edges, until every acknowledged file reached the server.
    const auto drainStart = Clock::now();
    while (!edges.empty() && UlmaroBench::regularFilesUnder(tree.incoming()) < static_cast<size_t>(acknowledged.load()) &&
           seconds(drainStart, Clock::now()) < 120) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const double drainSeconds = seconds(drainStart, Clock::now());
    forwarding = false;
    forwarder.join();
    const size_t stored = UlmaroBench::regularFilesUnder(tree.incoming());

    // The start-up with the file: until the metrics show every host again.
    tree.stop();
    const auto restart = Clock::now();
    tree.start();
    double loadSeconds = -1;
    for (int tries = 0; tries < 6000; ++tries) {
        if (metric(metricsPort, "ulmaro_client_info_records") >= o.hosts) {
            loadSeconds = seconds(restart, Clock::now());
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const long rssLoaded = UlmaroTest::processStatusField(tree.pid(), "VmRSS");
    tree.stop();

    std::vector<double> uploadsDuring, uploadsOutside, hellosDuring, hellosOutside;
    splitByWrites(uploads, writes, uploadsDuring, uploadsOutside);
    splitByWrites(hellos, writes, hellosDuring, hellosOutside);
    const double perMinute = 60 / steadySeconds;
    const double rssOutside = rssOutsideCount > 0 ? rssOutsideSum / rssOutsideCount : 0;
    printHellos();
    std::printf("  settling (until the first file of every host): %.1f s\n", settleSeconds);
    std::printf("memory:\n");
    std::printf("  resident before/after:    %10ld / %ld KiB; %.0f bytes per host\n", rssStart, rssFilled,
                static_cast<double>(rssFilled - rssStart) * 1024 / o.hosts);
    if (writes.empty()) {
        std::printf("  during a write:           no write fell in the steady state [<= 10 %%]\n");
    } else {
        std::printf("  during a write:           %10ld KiB max against %.0f KiB outside: +%.1f %% [<= 10 %%]\n",
                    rssMaxWriting, rssOutside, rssOutside > 0 ? (rssMaxWriting - rssOutside) * 100 / rssOutside : 0.0);
    }
    std::printf("the file:                   %10.0f bytes (%.0f per host)\n", fileBytes, fileBytes / o.hosts);
    std::printf("steady state: %.1f hellos/s, %.1f uploads/s, %zu writes in %.0f s\n", hellosPerSecond,
                o.uploadsPerSecond, writes.size(), steadySeconds);
    std::printf("  writer CPU a minute:      %10.2f s [<= 1.5]\n", writerCpu * perMinute);
    std::printf("  writer bytes a minute:    %10.0f\n", writerBytes * perMinute);
    if (!edges.empty()) {
        std::printf("  uploads through %zu edge(s), forwarded in TLS; all there %.1f s after the last\n", edges.size(),
                    drainSeconds);
    }
    std::printf("  upload p50/p99 without:   %10.1f / %.1f ms (%zu)\n", percentile(uploadsOutside, 0.5),
                percentile(uploadsOutside, 0.99), uploadsOutside.size());
    std::printf("  upload p50/p99 writing:   %10.1f / %.1f ms (%zu); p99 ratio %.2f [<= 1.25]\n",
                percentile(uploadsDuring, 0.5), percentile(uploadsDuring, 0.99), uploadsDuring.size(),
                percentile(uploadsOutside, 0.99) > 0 ? percentile(uploadsDuring, 0.99) / percentile(uploadsOutside, 0.99) : 0.0);
    std::printf("  hello p50/p99 without:    %10.1f / %.1f ms (%zu)\n", percentile(hellosOutside, 0.5),
                percentile(hellosOutside, 0.99), hellosOutside.size());
    std::printf("  hello p50/p99 writing:    %10.1f / %.1f ms (%zu); p99 ratio %.2f [<= 1.25]\n",
                percentile(hellosDuring, 0.5), percentile(hellosDuring, 0.99), hellosDuring.size(),
                percentile(hellosOutside, 0.99) > 0 ? percentile(hellosDuring, 0.99) / percentile(hellosOutside, 0.99) : 0.0);
    std::printf("  files acknowledged/stored/lost: %d / %zu / %d; uploads failed %d\n", acknowledged.load(), stored,
                acknowledged.load() - static_cast<int>(stored), uploadFailed.load());
    std::printf("start-up with the file:     %10.1f s [<= 10]; resident %ld KiB against %ld steady: %+.1f %% [<= 10 %%]\n",
                loadSeconds, rssLoaded, rssSteady,
                rssSteady > 0 ? static_cast<double>(rssLoaded - rssSteady) * 100 / static_cast<double>(rssSteady) : 0.0);
    return helloFailed.load() == 0 && acknowledged.load() == static_cast<int>(stored) ? 0 : 1;
}
