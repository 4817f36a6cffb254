#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace UlmaroBench {

// A listening socket on a free loopback port.
inline int listenOnLoopback(int backlog, uint16_t& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, backlog) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error("listen");
    }
    port = ntohs(address.sin_port);
    return fd;
}

// A port below the system's range of ephemeral ports that nothing uses now:
// thousands of client connections leave ephemeral ports in TIME_WAIT that a
// server could not bind. From the port given on (0: one of the process's own).
inline uint16_t freeServerPort(uint16_t from = 0) {
    for (int port = from != 0 ? from : 20000 + ::getpid() % 10000; port < 32768; ++port) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::close(fd);
        if (free) return static_cast<uint16_t>(port);
    }
    throw std::runtime_error("no free port");
}

// A connection to 127.0.0.1 from the loopback address given (host order;
// 127.0.0.2 and up each have ports of their own), without send delay; -1
// when it fails.
inline int connectTo(uint16_t port, uint32_t from = INADDR_LOOPBACK) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (from != INADDR_LOOPBACK) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(from);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            ::close(fd);
            return -1;
        }
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
}

inline bool readAll(int fd, void* data, size_t size) {
    auto* at = static_cast<char*>(data);
    while (size > 0) {
        const ssize_t got = ::read(fd, at, size);
        if (got <= 0) return false;
        at += got;
        size -= static_cast<size_t>(got);
    }
    return true;
}

inline bool writeAll(int fd, const void* data, size_t size) {
    const auto* at = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t put = ::write(fd, at, size);
        if (put <= 0) return false;
        at += put;
        size -= static_cast<size_t>(put);
    }
    return true;
}

// A number of the metrics page (-1 when missing), read with a raw request.
inline double metric(uint16_t port, const std::string& name) {
    const int fd = connectTo(port);
    if (fd < 0) return -1;
    const std::string request = "GET /metrics HTTP/1.0\r\n\r\n";
    std::string page;
    char block[4096];
    if (writeAll(fd, request.data(), request.size())) {
        for (ssize_t got; (got = ::read(fd, block, sizeof block)) > 0;) page.append(block, static_cast<size_t>(got));
    }
    ::close(fd);
    const size_t at = page.find("\n" + name + " ");
    return at == std::string::npos ? -1 : std::strtod(page.c_str() + at + name.size() + 2, nullptr);
}

inline size_t regularFilesUnder(const std::string& directory) {
    size_t count = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(directory)) {
        count += entry.is_regular_file() ? 1 : 0;
    }
    return count;
}

// How a raw receiver makes its file durable: called with the file's
// descriptor (>= 0), then, after the rename, with -(the directory's) - 1,
// and with kRawLeaving when it takes no more files; false ends it.
using RawSync = std::function<bool(int)>;
constexpr int kRawLeaving = -1 << 30;

// Each file and its directory synced on their own.
inline bool syncEach(int fd) { return fd == kRawLeaving || ::fsync(fd >= 0 ? fd : -fd - 1) == 0; }

// The server's durability by hand: length and bytes in, a new file written,
// made durable by sync (serveRaw: synced, renamed, its directory synced), one
// byte back.
inline void serveRawWith(int fd, const std::string& directory, int client, const RawSync& sync) {
    const int dir = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    std::vector<char> buffer;
    for (int n = 0;; ++n) {
        uint32_t length = 0;
        if (!readAll(fd, &length, sizeof length)) break;
        buffer.resize(length);
        if (!readAll(fd, buffer.data(), length)) break;
        const std::string name = directory + "/" + std::to_string(client) + "-" + std::to_string(n);
        const int out = ::open((name + ".tmp").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        bool ok = out >= 0 && writeAll(out, buffer.data(), length);
        if (out >= 0) ok = sync(out) && ::close(out) == 0 && ok;
        if (!ok || ::rename((name + ".tmp").c_str(), name.c_str()) != 0 || !sync(-dir - 1)) break;
        const char ack = 'A';
        if (!writeAll(fd, &ack, 1)) break;
    }
    sync(kRawLeaving);
    ::close(dir);
    ::close(fd);
}

inline void serveRaw(int fd, const std::string& directory, int client) { serveRawWith(fd, directory, client, syncEach); }

// A runtime tree laid out by scripts/layout under build/bench (or
// $ULMARO_BENCH_DIR; never tmpfs, where fsync is free) with the server
// program built beside the bench, on a free loopback port. start runs the
// program in it, stop ends it with SIGTERM; the tree goes with the object.
class ServerTree {
public:
    ServerTree() {
        namespace fs = std::filesystem;
        const fs::path self = fs::read_symlink("/proc/self/exe");
        const fs::path buildDir = self.parent_path().parent_path();
        const fs::path source = buildDir.parent_path().parent_path();
        const char* base = std::getenv("ULMARO_BENCH_DIR");
        const fs::path parent = base != nullptr ? fs::path(base) : source / "build" / "bench";
        fs::create_directories(parent);
        std::string pattern = (parent / "server-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
        root_ = pattern;
        port_ = freeServerPort();
        const std::string binary = (buildDir / "src" / "server" / "ulmaro_server").string();
        const std::string layout = "ULMARO_SERVER_BIN='" + binary + "' '" + (source / "scripts" / "layout").string() +
                                   "' '" + root_ + "' " + std::to_string(port_) + " >/dev/null";
        if (std::system(layout.c_str()) != 0) throw std::runtime_error("layout failed");
    }
    ~ServerTree() {
        stop();
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }
    ServerTree(const ServerTree&) = delete;
    ServerTree& operator=(const ServerTree&) = delete;

    const std::string& root() const { return root_; }
    uint16_t port() const { return port_; }
    pid_t pid() const { return pid_; }
    std::string incoming() const { return root_ + "/data/incoming"; }

    // Replaces a text of Configuration/server.conf wherever it occurs (before a start).
    void editConfiguration(const std::string& from, const std::string& to) const {
        const std::string path = root_ + "/Configuration/server.conf";
        std::stringstream text;
        text << std::ifstream(path).rdbuf();
        std::string conf = text.str();
        size_t at = conf.find(from);
        if (at == std::string::npos) throw std::runtime_error("not in server.conf: " + from);
        for (; at != std::string::npos; at = conf.find(from, at + to.size())) conf.replace(at, from.size(), to);
        std::ofstream(path, std::ios::trunc) << conf;
    }

    // Runs the program and returns once it answers on its port.
    void start() {
        const std::string program = root_ + "/bin/ulmaro_server";
        const std::string log = root_ + "/server.out";
        pid_ = ::fork();
        if (pid_ == 0) {
            ::setenv("UlmaroInstallDir", (root_ + "/").c_str(), 1);
            ::setenv("InstallDir", (root_ + "/").c_str(), 1);
            ::setenv("UlmaroConfDir", (root_ + "/Configuration/").c_str(), 1);
            ::setenv("ULMARO_REGISTRY", (root_ + "/registry").c_str(), 1);
            ::setenv("ULMARO_LOCK_DIR", (root_ + "/run").c_str(), 1);
            const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            ::dup2(out, 1);
            ::dup2(out, 2);
            ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        for (int tries = 0; tries < 600; ++tries) {
            const int fd = connectTo(port_);
            if (fd >= 0) {
                ::close(fd);
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        throw std::runtime_error("the server did not answer on its port");
    }

    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }

private:
    std::string root_;
    uint16_t port_ = 0;
    pid_t pid_ = -1;
};

}  // namespace UlmaroBench
