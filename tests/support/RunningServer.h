#pragma once

#include <signal.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/ChildProcess.h"
#include "platform/Network.h"
#include "platform/ProgramRun.h"
#include "support/ProcessProbe.h"

namespace UlmaroTest {

// Whether something accepts connections at the address and port (host byte order).
inline bool answers(uint32_t address, uint16_t port) {
    Ulmaro::Platform::Network& network = Ulmaro::Platform::currentNetwork();
    int fd = Ulmaro::Platform::kNoSocket;
    if (network.openStreamSocket(fd) != 0) return false;
    const bool connected = network.connect(fd, Ulmaro::Platform::Ipv4Address{address, port}, 1000) == 0;
    network.close(fd);
    return connected;
}

// Asks the server at the address and port (host byte order) to start the
// first job of its crontab listing: "CMD_ST_NR_REQ" with the number 0. True
// when it acknowledged; a job that cannot start now gets no answer.
inline bool startFirstJob(uint32_t address, uint16_t port) {
    Ulmaro::Platform::Network& network = Ulmaro::Platform::currentNetwork();
    int fd = Ulmaro::Platform::kNoSocket;
    if (network.openStreamSocket(fd) != 0) return false;
    std::string reply;
    if (network.connect(fd, Ulmaro::Platform::Ipv4Address{address, port}, 10000) == 0) {
        const std::string request = std::string("CMD_ST_NR_REQ") + std::string(4, '\0');
        size_t done = 0;
        while (done < request.size()) {
            size_t sent = 0;
            if (network.send(fd, request.data() + done, request.size() - done, sent) != 0 || sent == 0) break;
            done += sent;
        }
        char buffer[13];
        while (done == request.size() && reply.size() < sizeof buffer) {
            size_t received = 0;
            if (network.receive(fd, buffer, sizeof buffer - reply.size(), received) != 0 || received == 0) break;
            reply.append(buffer, received);
        }
    }
    network.close(fd);
    return reply == "CMD_ST_NR_ACK";
}

// The regular files below a directory, its subdirectories included, as
// paths relative to it; "*.tmp" working files left out.
inline std::vector<std::string> storedFiles(const std::string& directory) {
    std::vector<std::string> names;
    std::error_code ignored;
    for (auto it = std::filesystem::recursive_directory_iterator(directory, ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
        if (!it->is_regular_file(ignored)) continue;
        const std::string name = std::filesystem::relative(it->path(), directory, ignored).string();
        if (name.size() < 4 || name.compare(name.size() - 4, 4, ".tmp") != 0) names.push_back(name);
    }
    return names;
}

// How many files storedFiles would list, counted without their names.
inline size_t countStoredFiles(const std::string& directory) {
    size_t count = 0;
    std::error_code ignored;
    for (auto it = std::filesystem::recursive_directory_iterator(directory, ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
        if (it->is_regular_file(ignored) && it->path().extension() != ".tmp") ++count;
    }
    return count;
}

// One server program in a runtime tree of its own, laid out by
// scripts/layout and run as a child with the tree's environment, so that
// several run side by side, each stopped, killed and started again at will.
// For end-to-end tests. Its members are for one thread; the destructor kills
// a server still running.
class RunningServer {
public:
    RunningServer(const std::string& sourceDirectory, const std::string& program, const std::string& root,
               uint16_t port)
        : root_(root) {
        int32_t exitCode = -1;
        laidOut_ = Ulmaro::Platform::runProgram({"/usr/bin/env", "ULMARO_SERVER_BIN=" + program,
                                                 sourceDirectory + "/scripts/layout", root, std::to_string(port)},
                                                exitCode) == 0 &&
                   exitCode == 0;
    }
    ~RunningServer() {
        if (isRunning()) {
            signal(SIGKILL);
            waitForExit(60000);
        }
    }
    RunningServer(const RunningServer&) = delete;
    RunningServer& operator=(const RunningServer&) = delete;

    bool laidOut() const { return laidOut_; }
    const std::string& root() const { return root_; }
    std::string configuration() const { return root_ + "/Configuration/"; }
    std::string incoming() const { return root_ + "/data/incoming/"; }
    std::string log() const { return read(root_ + "/Log/server.log"); }

    // Replaces the first occurrence of a text in server.conf; false when it is not there.
    bool replaceInConf(const std::string& from, const std::string& to) const {
        const std::string path = configuration() + "server.conf";
        std::string text = read(path);
        const size_t at = text.find(from);
        if (at == std::string::npos) return false;
        text.replace(at, from.size(), to);
        std::ofstream(path, std::ios::trunc) << text;
        return true;
    }
    // Sets a String or other entry of the "protocol.network" block, adding it when missing.
    bool setNetworkEntry(const std::string& name, const std::string& type, const std::string& value) const {
        const std::string path = configuration() + "server.conf";
        std::string text = read(path);
        const std::string entry = name + "(" + type + ") = \"" + value + "\" {}";
        const size_t at = text.find("\n        " + name + "(");
        if (at != std::string::npos) {
            const size_t end = text.find('\n', at + 1);
            text.replace(at + 9, end - at - 9, entry);
        } else {
            const std::string block = "network() = \"\" {\n";
            const size_t open = text.find(block);
            if (open == std::string::npos) return false;
            text.insert(open + block.size(), "        " + entry + "\n");
        }
        std::ofstream(path, std::ios::trunc) << text;
        return true;
    }

    // No metrics pages: servers side by side would want the same port for them.
    bool switchMetricsOff() const {
        const std::string path = configuration() + "server.conf";
        std::string text = read(path);
        const size_t block = text.find("metrics() = \"\" {");
        const std::string key = "listen(String) = \"";
        const size_t at = block == std::string::npos ? block : text.find(key, block);
        const size_t end = at == std::string::npos ? at : text.find('"', at + key.size());
        if (end == std::string::npos) return false;
        text.replace(at + key.size(), end - at - key.size(), "");
        std::ofstream(path, std::ios::trunc) << text;
        return true;
    }

    // Starts the program, its output in Log/<name>.out and .err.
    bool start(const std::string& name = "server") {
        errorPath_ = root_ + "/Log/" + name + ".err";
        const std::vector<std::string> arguments{
            "/usr/bin/env",
            "UlmaroInstallDir=" + root_ + "/",
            "InstallDir=" + root_ + "/",
            "UlmaroConfDir=" + root_ + "/Configuration/",
            "ULMARO_REGISTRY=" + root_ + "/registry",
            "ULMARO_LOCK_DIR=" + root_ + "/run",
            "/bin/sh",
            "-c",
            "exec \"$0\" >\"$1\" 2>\"$2\"",
            root_ + "/bin/ulmaro_server",
            root_ + "/Log/" + name + ".out",
            errorPath_};
        child_ = Ulmaro::Platform::ChildProcess();
        return Ulmaro::Platform::ChildProcess::spawn(arguments, false, child_) == 0;
    }
    bool isRunning() const {
        bool running = false;
        int32_t code = -1;
        return child_.isValid() && child_.readExitCode(running, code) == 0 && running;
    }
    void signal(int number) const {
        if (child_.isValid()) child_.sendSignal(number);
    }
    std::optional<int32_t> exitCode() const {
        bool running = true;
        int32_t code = -1;
        if (!child_.isValid() || child_.readExitCode(running, code) != 0 || running) return std::nullopt;
        return code;
    }
    std::optional<int32_t> waitForExit(int32_t milliseconds) const {
        eventually([this] { return exitCode().has_value(); }, milliseconds);
        return exitCode();
    }
    // Starts and waits until the address and port answer; false when the program ended first.
    bool startServing(uint32_t address, uint16_t port, int32_t milliseconds, const std::string& name = "server") {
        if (!start(name)) return false;
        return eventually([&] { return answers(address, port) || exitCode().has_value(); }, milliseconds) &&
               !exitCode().has_value();
    }
    std::string errorText() const { return read(errorPath_); }
    // The running program's process id (0 before a start).
    int32_t pid() const { return child_.isValid() ? child_.processId() : 0; }

    static std::string read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

private:
    std::string root_;
    bool laidOut_ = false;
    std::string errorPath_;
    Ulmaro::Platform::ChildProcess child_;
};

}  // namespace UlmaroTest
