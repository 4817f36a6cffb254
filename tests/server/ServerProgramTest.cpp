// The program ulmaro_server itself, in a tree laid out by scripts/layout.
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/Monopoly.h"
#include "platform/ChildProcess.h"
#include "platform/Network.h"
#include "platform/ProgramRun.h"
#include "ServerTestSupport.h"
#include "support/ProcessProbe.h"
#include "support/ScopedEnvironment.h"
#include "support/TempDir.h"
#include "support/UploadClient.h"

namespace {

using Ulmaro::Platform::ChildProcess;
using UlmaroTest::ScopedEnvironment;
using UlmaroTest::TempDir;

// Generous: a sanitizer build on a busy machine.
constexpr int32_t kStartMs = 60000;
constexpr int32_t kStopMs = 60000;

bool portAnswers(uint16_t port) {
    Ulmaro::Platform::Network& network = Ulmaro::Platform::currentNetwork();
    int fd = Ulmaro::Platform::kNoSocket;
    if (network.openStreamSocket(fd) != 0) return false;
    const bool connected = network.connect(fd, Ulmaro::Platform::Ipv4Address{0x7F000001u, port}, 1000) == 0;
    network.close(fd);
    return connected;
}

// One run of the program, its standard output and error in files.
class ProgramRun {
public:
    ProgramRun(const std::string& program, const std::string& outputDirectory, const std::string& name)
        : errorPath_(outputDirectory + "/" + name + ".err") {
        const std::vector<std::string> arguments{"/bin/sh", "-c", "exec \"$0\" >\"$1\" 2>\"$2\"", program,
                                                 outputDirectory + "/" + name + ".out", errorPath_};
        started_ = ChildProcess::spawn(arguments, false, child_) == 0;
    }
    ~ProgramRun() {
        if (started_ && !exitCode().has_value()) {
            child_.sendSignal(SIGKILL);
            waitForExit(kStopMs);
        }
    }
    ProgramRun(const ProgramRun&) = delete;
    ProgramRun& operator=(const ProgramRun&) = delete;

    bool started() const { return started_; }
    void signal(int number) { child_.sendSignal(number); }
    std::optional<int32_t> exitCode() const {
        bool running = true;
        int32_t code = -1;
        if (child_.readExitCode(running, code) != 0 || running) return std::nullopt;
        return code;
    }
    std::optional<int32_t> waitForExit(int32_t milliseconds) const {
        UlmaroTest::eventually([this] { return exitCode().has_value(); }, milliseconds);
        return exitCode();
    }
    std::string errorText() const { return TempDir::read(errorPath_); }

private:
    std::string errorPath_;
    ChildProcess child_;
    bool started_ = false;
};

class ServerProgramTest : public ::testing::Test {
protected:
    ServerProgramTest() {
        port_ = UlmaroTest::freePort();
        int32_t exitCode = -1;
        ScopedEnvironment binary("ULMARO_SERVER_BIN", ULMARO_SERVER_PROGRAM);
        const int error = Ulmaro::Platform::runProgram(
            {std::string(ULMARO_SOURCE_DIR) + "/scripts/layout", tree_.path(), std::to_string(port_)}, exitCode);
        laidOut_ = error == 0 && exitCode == 0;
    }

    std::string root() const { return tree_.path(); }
    std::string program() const { return root() + "/bin/ulmaro_server"; }
    std::string log() const { return TempDir::read(root() + "/Log/server.log"); }
    // Replaces the first occurrence of a text in server.conf.
    void replaceInConf(const std::string& from, const std::string& to) {
        const std::string path = root() + "/Configuration/server.conf";
        std::string text = TempDir::read(path);
        const size_t at = text.find(from);
        if (at != std::string::npos) text.replace(at, from.size(), to);
        std::ofstream(path, std::ios::trunc) << text;
    }
    // Drops the lines of server.conf that hold the fragment.
    void dropConfLines(const std::string& fragment) {
        const std::string path = root() + "/Configuration/server.conf";
        std::istringstream in(TempDir::read(path));
        std::string kept;
        for (std::string line; std::getline(in, line);) {
            if (line.find(fragment) == std::string::npos) kept += line + "\n";
        }
        std::ofstream(path, std::ios::trunc) << kept;
    }
    void writeSignal(const std::string& value) {
        tree_.write("registry/HKEY_LOCAL_MACHINE/SOFTWARE/Ulmaro/Server/signal", value + "\n");
    }
    bool lockIsFree() const {
        Ulmaro::Monopoly probe("UlmaroServerService");
        if (!probe.enforce()) return false;
        probe.relax();
        return true;
    }
    // Starts the program and waits until its port answers.
    std::unique_ptr<ProgramRun> startServing(const std::string& name = "server") {
        auto run = std::make_unique<ProgramRun>(program(), outputs_.path(), name);
        EXPECT_TRUE(run->started());
        EXPECT_TRUE(UlmaroTest::eventually([&] { return portAnswers(port_) || run->exitCode().has_value(); },
                                           kStartMs));
        EXPECT_TRUE(portAnswers(port_)) << run->errorText();
        return run;
    }

    TempDir tree_;
    TempDir outputs_;
    uint16_t port_ = 0;
    bool laidOut_ = false;
    ScopedEnvironment installDir_{"UlmaroInstallDir", tree_.path() + "/"};
    ScopedEnvironment oldInstallDir_{"InstallDir", tree_.path() + "/"};
    ScopedEnvironment confDir_{"UlmaroConfDir", tree_.path() + "/Configuration/"};
    ScopedEnvironment registry_{"ULMARO_REGISTRY", tree_.path() + "/registry"};
    ScopedEnvironment locks_{"ULMARO_LOCK_DIR", tree_.path() + "/run"};
    ScopedEnvironment signal_{"signal", std::nullopt};
    ScopedEnvironment finalTransmit_{"Final_Data_Transmit", std::nullopt};
};

TEST_F(ServerProgramTest, EachStopSignalEndsTheServerInOrder) {
    ASSERT_TRUE(laidOut_);
    for (const int number : {SIGTERM, SIGINT, SIGHUP}) {
        auto run = startServing("signal" + std::to_string(number));
        EXPECT_FALSE(lockIsFree());
        run->signal(number);
        EXPECT_EQ(run->waitForExit(kStopMs), std::optional<int32_t>(0)) << number << run->errorText();
        EXPECT_NE(log().find("Server: Shutdown took"), std::string::npos) << number;
        EXPECT_TRUE(lockIsFree()) << number;
        EXPECT_FALSE(UlmaroTest::hasZombieChild());
        std::filesystem::remove(root() + "/Log/server.log");
    }
}

TEST_F(ServerProgramTest, AShutdownSignalStopsTheServer) {
    ASSERT_TRUE(laidOut_);
    // An old one is cleared at the start.
    writeSignal("shutdown");
    auto run = startServing();
    EXPECT_FALSE(run->exitCode().has_value());
    writeSignal("shutdown");
    EXPECT_EQ(run->waitForExit(kStopMs), std::optional<int32_t>(0)) << run->errorText();
    EXPECT_NE(log().find("Server: Shutdown took"), std::string::npos);
    EXPECT_TRUE(lockIsFree());
}

TEST_F(ServerProgramTest, WithoutAPortTheServerEndsWith20AndSaysWhy) {
    ASSERT_TRUE(laidOut_);
    dropConfLines("server-port(NetworkPort)");
    ProgramRun run(program(), outputs_.path(), "noport");
    ASSERT_TRUE(run.started());
    EXPECT_EQ(run.waitForExit(kStartMs), std::optional<int32_t>(20));
    EXPECT_NE(run.errorText().find("protocol.network.server-port"), std::string::npos) << run.errorText();
    EXPECT_TRUE(lockIsFree());
}

TEST_F(ServerProgramTest, ASecondServerOnTheSameLockDirectoryEndsWith20) {
    ASSERT_TRUE(laidOut_);
    auto first = startServing("first");
    ProgramRun second(program(), outputs_.path(), "second");
    ASSERT_TRUE(second.started());
    EXPECT_EQ(second.waitForExit(kStartMs), std::optional<int32_t>(20));
    EXPECT_NE(second.errorText().find("An instance of the core already exists."), std::string::npos)
        << second.errorText();
    EXPECT_FALSE(first->exitCode().has_value());
    first->signal(SIGTERM);
    EXPECT_EQ(first->waitForExit(kStopMs), std::optional<int32_t>(0));
}

TEST_F(ServerProgramTest, UploadsInBothVersionsAreStoredWholeAndAcknowledged) {
    ASSERT_TRUE(laidOut_);
    for (const bool compressed : {false, true}) {
        if (compressed) replaceInConf("compression(String) = \"\"", "compression(String) = \"global=gzip\"");
        auto run = startServing(compressed ? "gzip" : "plain");
        TempDir sources;
        std::vector<std::string> contents;
        for (const int32_t version : {1, 2}) {
            const std::string content(4096 * version + 7, static_cast<char>('a' + version));
            contents.push_back(content);
            const std::string source = sources.write("usage" + std::to_string(version) + ".dat", content);
            UlmaroTest::UploadClient client("127.0.0.1", port_);
            EXPECT_EQ(client.upload({source}, "FL_TY_W2K_PRC", version, true), 0) << version << compressed;
            // Acknowledged: the sender deleted its file.
            EXPECT_FALSE(std::filesystem::exists(source)) << version << compressed;
        }
        const std::string incoming = root() + "/data/incoming";
        std::vector<std::string> stored;
        for (const auto& entry : std::filesystem::directory_iterator(incoming)) {
            if (entry.is_regular_file()) stored.push_back(entry.path().filename().string());
        }
        ASSERT_EQ(stored.size(), 2u) << compressed;
        for (const std::string& name : stored) {
            EXPECT_EQ(name.rfind("data-", 0), 0u) << name;
            const std::string suffix = compressed ? ".in.gz" : ".in";
            EXPECT_EQ(name.substr(name.size() - suffix.size()), suffix) << name;
            const std::string bytes = TempDir::read(incoming + "/" + name);
            if (compressed) {
                EXPECT_EQ(bytes.substr(0, 2), std::string("\x1f\x8b")) << name;
            } else {
                EXPECT_TRUE(bytes == contents[0] || bytes == contents[1]) << name;
            }
            std::filesystem::remove(incoming + "/" + name);
        }
        run->signal(SIGTERM);
        EXPECT_EQ(run->waitForExit(kStopMs), std::optional<int32_t>(0));
    }
}

}  // namespace
