// The program ulmaro_server itself, in a tree laid out by scripts/layout.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/FileOps.h"
#include "common/Monopoly.h"
#include "common/ProtocolException.h"
#include "network/Protocol.h"
#include "network/SocketOps.h"
#include "platform/ChildProcess.h"
#include "platform/Clock.h"
#include "server/ReceptionSettings.h"
#include "server/JsonText.h"
#include "platform/Network.h"
#include "platform/ProgramRun.h"
#include "ServerTestSupport.h"
#include "support/ShellCommand.h"
#include "support/ProcessProbe.h"
#include "support/ScopedEnvironment.h"
#include "support/ScopedTmpfs.h"
#include "support/SocketPair.h"
#include "support/TempDir.h"
#include "support/Gzip.h"
#include "support/NotifySocket.h"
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

// The regular files of a directory (not below it).
std::vector<std::string> filesIn(const std::string& directory) {
    std::vector<std::string> names;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(directory, ignored)) {
        if (entry.is_regular_file()) names.push_back(entry.path().filename().string());
    }
    return names;
}

bool endsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

bool pingAnswered(const UlmaroTest::UploadClient& client) {
    Ulmaro::Protocol pinger;
    if (!client.connect(pinger)) return false;
    pinger.sendType("PING_REQ_____");
    return pinger.expectType("PING_ACK_____");
}

// A ping on the port, as a client sends it.
bool pingAnswered(uint16_t port) {
    UlmaroTest::UploadClient client("127.0.0.1", port);
    return pingAnswered(client);
}

// One run of the program, its standard output and error in files.
class ProgramRun {
public:
    ProgramRun(const std::string& program, const std::string& outputDirectory, const std::string& name,
               const std::vector<std::string>& options = {})
        : errorPath_(outputDirectory + "/" + name + ".err") {
        std::vector<std::string> arguments{"/bin/sh", "-c", "p=$0; o=$1; e=$2; shift 2; exec \"$p\" \"$@\" >\"$o\" 2>\"$e\"",
                                           program, outputDirectory + "/" + name + ".out", errorPath_};
        arguments.insert(arguments.end(), options.begin(), options.end());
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
    // The program's own: the shell execs it.
    int32_t processId() const { return child_.processId(); }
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
        port_ = UlmaroTest::unusedLoopbackPort();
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
    // Starts the program with its metrics pages on a port of the system's
    // choice (the one next to the server's may be taken); that port, which
    // the start line names, goes to metrics (0 when none was told).
    std::unique_ptr<ProgramRun> startServingWithMetrics(const std::string& name, uint16_t& metrics) {
        replaceInConf("127.0.0.1:" + std::to_string(port_ + 1), "127.0.0.1:0");
        auto run = startServing(name);
        const std::string marker = ", metrics 127.0.0.1:";
        metrics = 0;
        if (UlmaroTest::eventually([&] { return log().find(marker) != std::string::npos; }, kStartMs)) {
            const std::string text = log();
            metrics = static_cast<uint16_t>(std::stoul(text.substr(text.find(marker) + marker.size())));
        }
        return run;
    }
    // Starts the program and waits until its port answers. Another test may
    // take the port between its choice and the program's bind, which ends
    // the program: it is started again on another port.
    std::unique_ptr<ProgramRun> startServing(const std::string& name = "server") {
        std::string ended;  // what each run that ended before answering said
        for (int attempt = 1;; ++attempt) {
            auto run = std::make_unique<ProgramRun>(program(), outputs_.path(), name);
            EXPECT_TRUE(run->started());
            EXPECT_TRUE(UlmaroTest::eventually([&] { return portAnswers(port_) || run->exitCode().has_value(); },
                                               kStartMs));
            if (run->exitCode().has_value()) {
                ended += "port " + std::to_string(port_) + ": exit " + std::to_string(*run->exitCode()) + ": " +
                         run->errorText() + "\n";
                if (attempt < 3) {
                    const uint16_t taken = port_;
                    port_ = UlmaroTest::unusedLoopbackPort();
                    replaceInConf("\"" + std::to_string(taken) + "\"", "\"" + std::to_string(port_) + "\"");
                    continue;
                }
            }
            EXPECT_TRUE(portAnswers(port_)) << ended << log();
            return run;
        }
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

// The last line of an orderly end, in every log format.
constexpr char kClosedLog[] = "Closing log file \"server.log\"";

TEST_F(ServerProgramTest, EachStopSignalEndsTheServerInOrder) {
    ASSERT_TRUE(laidOut_);
    for (const int number : {SIGTERM, SIGINT}) {
        auto run = startServing("signal" + std::to_string(number));
        EXPECT_FALSE(lockIsFree());
        if (number == SIGTERM) {
            // SIGUSR1 before: the log file, moved away as a log rotation does, is opened again at once.
            const std::string path = root() + "/Log/server.log";
            ASSERT_TRUE(UlmaroTest::eventually([&] { return log().find("The server has started") != std::string::npos; },
                                               kStartMs));
            std::filesystem::rename(path, path + ".1");
            run->signal(SIGUSR1);
            EXPECT_TRUE(UlmaroTest::eventually([&] { return std::filesystem::exists(path); }, kStartMs));
            EXPECT_FALSE(run->exitCode().has_value());
            EXPECT_NE(TempDir::read(path + ".1").find(": Closing log file \"server.log\": Reopening log file."),
                      std::string::npos);
        }
        run->signal(number);
        EXPECT_EQ(run->waitForExit(kStopMs), std::optional<int32_t>(0)) << number << run->errorText();
        EXPECT_NE(log().find(kClosedLog), std::string::npos) << number;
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
    EXPECT_NE(log().find(kClosedLog), std::string::npos);
    EXPECT_TRUE(lockIsFree());
}

// Started by hand from elsewhere, without the variables of the unit or of
// scripts/run: the program finds its tree from its own place and logs there.
TEST_F(ServerProgramTest, WithoutItsVariablesTheProgramLogsIntoItsOwnTree) {
    ASSERT_TRUE(laidOut_);
    ScopedEnvironment installDir("UlmaroInstallDir", std::nullopt);
    ScopedEnvironment oldInstallDir("InstallDir", std::nullopt);
    ScopedEnvironment confDir("UlmaroConfDir", std::nullopt);
    ASSERT_NE(Ulmaro::FileOps::getCurrentDirectory().rfind(root(), 0), 0u);
    auto run = startServing("bare");
    run->signal(SIGTERM);
    EXPECT_EQ(run->waitForExit(kStopMs), std::optional<int32_t>(0)) << run->errorText();
    EXPECT_NE(log().find(kClosedLog), std::string::npos);
}

// A program copied out of any tree and started without the variables: the
// start says what the check says, and neither speaks of inner facts.
TEST_F(ServerProgramTest, AProgramOutsideATreeSaysWhatToDo) {
    ASSERT_TRUE(laidOut_);
    const std::string bare = outputs_.path() + "/bare";
    std::filesystem::create_directories(bare);
    std::filesystem::copy_file(program(), bare + "/ulmaro_server");
    ScopedEnvironment installDir("UlmaroInstallDir", std::nullopt);
    ScopedEnvironment oldInstallDir("InstallDir", std::nullopt);
    ScopedEnvironment confDir("UlmaroConfDir", std::nullopt);
    ScopedEnvironment registry("ULMARO_REGISTRY", bare + "/registry");
    const std::string told =
        "No configuration directory: set UlmaroConfDir, or run the program of a tree (bin/ beside Configuration/).\n";
    for (const std::vector<std::string>& options : {std::vector<std::string>{"--check-config"}, std::vector<std::string>{}}) {
        std::vector<std::string> arguments{"/bin/sh", "-c", "cd \"$0\" && exec ./ulmaro_server \"$@\" 2>&1", bare};
        arguments.insert(arguments.end(), options.begin(), options.end());
        std::string printed;
        int32_t exitCode = -1;
        ASSERT_EQ(Ulmaro::Platform::runProgram(arguments, exitCode, &printed), 0);
        EXPECT_EQ(exitCode, 78) << printed;
        EXPECT_EQ(printed.substr(0, told.size()), told) << printed;
        EXPECT_EQ(printed.find("InstallDir"), std::string::npos) << printed;
    }
}

// The administrator's stop file, on a tree laid out now and on one whose
// resource key appears only while the server runs.
TEST_F(ServerProgramTest, AShutdownWrittenWhereTheReadmeSaysStopsTheServer) {
    ASSERT_TRUE(laidOut_);
    const std::string key = root() + "/registry/HKEY_LOCAL_MACHINE/SOFTWARE/Ulmaro/Server";
    for (const bool keyAtStart : {true, false}) {
        SCOPED_TRACE(keyAtStart ? "fresh tree" : "key made later");
        EXPECT_EQ(std::filesystem::is_directory(key), keyAtStart);
        auto run = startServing(keyAtStart ? "fresh" : "later");
        if (!keyAtStart) std::filesystem::create_directories(key);
        // As the shell writes it: into the key, never making it.
        std::ofstream(key + "/signal") << "shutdown\n";
        ASSERT_TRUE(std::filesystem::exists(key + "/signal"));
        EXPECT_EQ(run->waitForExit(kStopMs), std::optional<int32_t>(0)) << run->errorText();
        std::filesystem::remove_all(root() + "/registry/HKEY_LOCAL_MACHINE");
    }
}

TEST_F(ServerProgramTest, AFreshTreeAnswersTheVersionItShipsWith) {
    ASSERT_TRUE(laidOut_);
    const std::string version = UlmaroTest::shippedVersion();
    ASSERT_FALSE(version.empty());
    EXPECT_EQ(TempDir::read(root() + "/Configuration/version"), version + "\n");
    {
        std::string printed;
        int32_t exitCode = -1;
        ASSERT_EQ(Ulmaro::Platform::runProgram({program(), "--version"}, exitCode, &printed), 0);
        EXPECT_EQ(exitCode, 0);
        EXPECT_EQ(printed, "ulmaro_server " + version + "\n");
    }
    auto run = startServing();
    {
        UlmaroTest::UploadClient client("127.0.0.1", port_);
        Ulmaro::Protocol asking;
        ASSERT_TRUE(client.connect(asking));
        asking.sendType("CMD_VRGET_REQ");
        ASSERT_TRUE(asking.expectType("CMD_VRGET_ACK"));
        const std::string answer = asking.receiveString();
        EXPECT_EQ(answer.rfind("Ulmaro Resources, version " + version + "\non a ", 0), 0u) << answer;
    }
    run->signal(SIGTERM);
    EXPECT_EQ(run->waitForExit(kStopMs), std::optional<int32_t>(0));
    // Nothing went wrong while it was read.
    EXPECT_EQ(log().find("ERROR"), std::string::npos) << log();
    // One version everywhere: the log's header and the start NOTICE too.
    EXPECT_NE(log().find("Opened log file \"server.log\" by Ulmaro " + version + "."), std::string::npos) << log();
    EXPECT_NE(log().find("The server has started: version " + version + ", "), std::string::npos) << log();
}

TEST_F(ServerProgramTest, CheckConfigTellsWhatTheFirstStartWouldStopOn) {
    ASSERT_TRUE(laidOut_);
    const std::string conf = root() + "/Configuration/server.conf";
    const auto checked = [&](std::string& errors) {
        ProgramRun run(program(), outputs_.path(), "check", {"--check-config"});
        const std::optional<int32_t> code = run.waitForExit(kStartMs);
        errors = run.errorText();
        return code;
    };
    std::string errors;
    // Clean, and with a server running: the check takes no lock.
    auto server = startServing();
    EXPECT_EQ(checked(errors), std::optional<int32_t>(0)) << errors;
    EXPECT_EQ(TempDir::read(outputs_.file("check.out")), conf + ": no errors\n");
    server->signal(SIGTERM);
    EXPECT_EQ(server->waitForExit(kStopMs), std::optional<int32_t>(0));

    replaceInConf("compression(String) = \"\"", "compression(String) = \"global=gzp\"");
    replaceInConf("idle-timeout(Integer) = \"600\"", "idle-timeout(Integer) = \"10m\"");
    const std::string text = TempDir::read(conf);
    const auto lineOf = [&](const std::string& marker) {
        return std::to_string(1 + std::count(text.begin(), text.begin() + static_cast<ptrdiff_t>(text.find(marker)), '\n'));
    };
    const std::string expected =
        conf + ":" + lineOf("compression(") +
        ": Ulmaro.compression: \"global=gzp\" is no compression setting: \"global=gzip\", \"temp=gzip\" or \"\"\n" +
        conf + ":" + lineOf("idle-timeout(") + ": protocol.network.connection.idle-timeout: \"10m\" is not a whole number\n";
    EXPECT_EQ(checked(errors), std::optional<int32_t>(78));
    EXPECT_EQ(errors, expected);

    // The first start stops on the same findings, before anything listens.
    ProgramRun run(program(), outputs_.path(), "broken");
    EXPECT_EQ(run.waitForExit(kStartMs), std::optional<int32_t>(78));
    EXPECT_EQ(run.errorText(), expected + "Core: The configuration has errors; the server did not start. (Code: 0.17)\n");
    EXPECT_FALSE(portAnswers(port_));
    EXPECT_TRUE(lockIsFree());
}

// A program of a tree, with nothing in its environment to say where its
// resources are, reads those of its tree: here the configuration directory
// that the tree's store names. A check makes nothing outside the tree, not
// even the default store when the tree has none.
TEST_F(ServerProgramTest, AProgramOfATreeReadsTheResourcesOfItsTree) {
    ASSERT_TRUE(laidOut_);
    const std::string other = root() + "/elsewhere/";
    std::filesystem::create_directories(other);
    std::filesystem::copy_file(root() + "/Configuration/server.conf", other + "server.conf");
    std::filesystem::copy_file(root() + "/Configuration/server.jobs", other + "server.jobs");
    tree_.write("registry/HKEY_LOCAL_MACHINE/SOFTWARE/Ulmaro/Server/ConfigurationDir", other + "\n");
    ScopedEnvironment store("ULMARO_REGISTRY", std::nullopt);
    ScopedEnvironment confDir("UlmaroConfDir", std::nullopt);
    ScopedEnvironment installDir("UlmaroInstallDir", std::nullopt);
    ScopedEnvironment oldInstallDir("InstallDir", std::nullopt);
    const bool defaultStoreWasThere = std::filesystem::exists("/var/lib/ulmaro");
    const auto checked = [&] {
        std::string printed;
        int32_t exitCode = -1;
        EXPECT_EQ(Ulmaro::Platform::runProgram({program(), "--check-config"}, exitCode, &printed), 0);
        EXPECT_EQ(exitCode, 0) << printed;
        return printed;
    };
    EXPECT_EQ(checked(), other + "server.conf: no errors\n");

    std::filesystem::remove_all(root() + "/registry");
    EXPECT_EQ(checked(), root() + "/Configuration/server.conf: no errors\n");
    EXPECT_FALSE(std::filesystem::exists(root() + "/registry"));
    if (!defaultStoreWasThere) {
        EXPECT_FALSE(std::filesystem::exists("/var/lib/ulmaro"));
    }
}

TEST_F(ServerProgramTest, WithoutAPortTheServerEndsWith78AndSaysWhy) {
    ASSERT_TRUE(laidOut_);
    dropConfLines("server-port(NetworkPort)");
    ProgramRun run(program(), outputs_.path(), "noport");
    ASSERT_TRUE(run.started());
    EXPECT_EQ(run.waitForExit(kStartMs), std::optional<int32_t>(78));
    EXPECT_NE(run.errorText().find("protocol.network.server-port"), std::string::npos) << run.errorText();
    EXPECT_TRUE(lockIsFree());
}

// A TLS port whose certificate cannot be read has nothing to show: the
// first start stops, as for any other error of the configuration.
TEST_F(ServerProgramTest, ATlsPortWithoutAUsableCertificateEndsTheFirstStartWith78) {
    ASSERT_TRUE(laidOut_);
    const std::string missing = outputs_.file("missing.pem");
    replaceInConf("network() = \"\" {\n", "network() = \"\" {\n        tls() = \"\" {\n"
                                           "            port(NetworkPort) = \"" +
                                               std::to_string(UlmaroTest::unusedLoopbackPort()) +
                                               "\" {}\n            certificate(FileName) = \"" + missing +
                                               "\" {}\n            key(FileName) = \"" + missing + "\" {}\n        }\n");
    ProgramRun run(program(), outputs_.path(), "notls");
    ASSERT_TRUE(run.started());
    EXPECT_EQ(run.waitForExit(kStartMs), std::optional<int32_t>(78));
    EXPECT_NE(run.errorText().find("protocol.network.tls.certificate: cannot be used: "), std::string::npos)
        << run.errorText();
    EXPECT_FALSE(portAnswers(port_));
    EXPECT_TRUE(lockIsFree());
}

// A service manager's socket of the test's own: READY only once the port
// accepts, the watchdog's pings, a reload on SIGHUP, STOPPING at the stop.
TEST_F(ServerProgramTest, TellsTheServiceManagerWhatItDoes) {
    ASSERT_TRUE(laidOut_);
    UlmaroTest::NotifySocket manager;
    ASSERT_TRUE(manager.ready());
    ScopedEnvironment notifySocket("NOTIFY_SOCKET", manager.path());
    ScopedEnvironment watchdog("WATCHDOG_USEC", "10000000");
    auto run = startServing("notified");
    // A run that lost its port to another test before it was ready said nothing.
    const std::string first = manager.receive(kStartMs);
    EXPECT_EQ(first, "READY=1\nSTATUS=Listening on port " + std::to_string(port_)) << run->errorText();
    EXPECT_TRUE(manager.awaitLine("WATCHDOG=1", kStartMs));

    run->signal(SIGHUP);
    std::vector<std::string> seen;
    EXPECT_TRUE(manager.awaitLine("RELOADING=1", kStartMs, &seen));
    EXPECT_TRUE(manager.awaitLine("READY=1", kStartMs, &seen));
    EXPECT_FALSE(run->exitCode().has_value());

    run->signal(SIGTERM);
    EXPECT_TRUE(manager.awaitLine("STOPPING=1", kStopMs));
    EXPECT_EQ(run->waitForExit(kStopMs), std::optional<int32_t>(0)) << run->errorText();
}

// SIGHUP as the administrator uses it: a setting applied, the port moved,
// a port that cannot be bound refused, a broken file refused, and the server
// serving all the while.
TEST_F(ServerProgramTest, SighupAppliesTheConfigurationAndMovesThePort) {
    ASSERT_TRUE(laidOut_);
    auto run = startServing("reload");
    int reloads = 0;
    const auto reload = [&](const std::string& awaited) {
        ++reloads;
        run->signal(SIGHUP);
        const auto count = [&](const std::string& text) {
            const std::string all = log();
            int found = 0;
            for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++found;
            return found;
        };
        EXPECT_TRUE(UlmaroTest::eventually([&] { return count(awaited) >= 1 && count("the configuration was read again") +
                                                                                    count("failed; the configuration in force stays") == reloads; },
                                           kStartMs))
            << log();
    };
    TempDir sources;
    const auto uploadStoredAs = [&](uint16_t port) {
        const std::string source = sources.write("usage.dat", std::string(5000, 'u'));
        UlmaroTest::UploadClient client("127.0.0.1", port);
        EXPECT_EQ(client.upload({source}, "FL_TY_W2K_PRC", 2, true), 0);
        const std::vector<std::string> stored = filesIn(root() + "/data/incoming/");
        for (const std::string& name : stored) std::filesystem::remove(root() + "/data/incoming/" + name);
        return stored.size() == 1 ? stored.front() : std::string("(" + std::to_string(stored.size()) + " files)");
    };
    const std::string oldPort = "\"" + std::to_string(port_) + "\"";

    replaceInConf("compression(String) = \"\"", "compression(String) = \"global=gzip\"");
    reload("files stored gzip-compressed");
    EXPECT_TRUE(endsWith(uploadStoredAs(port_), ".in.gz"));

    uint16_t moved = UlmaroTest::unusedLoopbackPort();
    while (moved == port_) moved = UlmaroTest::unusedLoopbackPort();
    replaceInConf(oldPort, "\"" + std::to_string(moved) + "\"");
    reload("port " + std::to_string(moved) + " (was " + std::to_string(port_) + ")");
    EXPECT_TRUE(UlmaroTest::eventually([&] { return portAnswers(moved); }, kStartMs));
    EXPECT_FALSE(portAnswers(port_));
    EXPECT_TRUE(endsWith(uploadStoredAs(moved), ".in.gz"));

    // A port someone else holds: the server stays where it is, and says so.
    Ulmaro::Platform::Network& network = Ulmaro::Platform::currentNetwork();
    int holder = Ulmaro::Platform::kNoSocket;
    ASSERT_EQ(network.openStreamSocket(holder), 0);
    // The server's own connections of a moment ago may still wait on the port.
    ASSERT_EQ(network.setReuseAddress(holder), 0);
    ASSERT_EQ(network.bind(holder, Ulmaro::Platform::Ipv4Address{0, port_}), 0);
    ASSERT_EQ(network.listen(holder), 0);
    replaceInConf("\"" + std::to_string(moved) + "\"", oldPort);
    reload("port " + std::to_string(moved) + " kept (" + std::to_string(port_) + " cannot be bound)");
    EXPECT_NE(log().find("Port " + std::to_string(port_) + " cannot be bound (Address already in use (EADDRINUSE)); "
                         "the server keeps serving port " + std::to_string(moved)),
              std::string::npos)
        << log();
    network.close(holder);
    EXPECT_TRUE(pingAnswered(moved));

    // A file with errors is not read: the running configuration stays whole.
    replaceInConf("compression(String) = \"global=gzip\"", "compression(String = \"\"");
    reload("failed; the configuration in force stays");
    EXPECT_TRUE(endsWith(uploadStoredAs(moved), ".in.gz"));

    EXPECT_FALSE(run->exitCode().has_value());
    run->signal(SIGTERM);
    EXPECT_EQ(run->waitForExit(kStopMs), std::optional<int32_t>(0)) << run->errorText();
}

// What curl gets from the server's HTTP port: the body, then the status code on a line of its own.
std::string curl(uint16_t port, const std::string& path) {
    int32_t exitCode = -1;
    std::string output;
    const int error = Ulmaro::Platform::runProgram(
        {"curl", "-s", "--max-time", "60", "-w", "\n%{http_code}", "http://127.0.0.1:" + std::to_string(port) + path},
        exitCode, &output);
    return error == 0 && exitCode == 0 ? output : "curl failed (" + std::to_string(error) + ", exit " +
                                                      std::to_string(exitCode) + ")";
}

// The lines of a text that hold the fragment.
std::vector<std::string> linesWith(const std::string& text, const std::string& fragment) {
    std::vector<std::string> found;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.find(fragment) != std::string::npos) found.push_back(line);
    }
    return found;
}

// The number of lines of the text that hold the fragment.
int countLines(const std::string& text, const std::string& fragment) {
    int found = 0;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.find(fragment) != std::string::npos) ++found;
    }
    return found;
}

// Every reload is told: one that applies names the keys that changed, and
// each one that fails has its ERROR, the root cause first, also when it
// fails just like the one before. The metrics page follows.
TEST_F(ServerProgramTest, EveryReloadIsToldWithWhatChangedOrWhyItFailed) {
    ASSERT_TRUE(laidOut_);
    uint16_t metrics = 0;
    auto run = startServingWithMetrics("reloads", metrics);
    ASSERT_NE(metrics, 0) << log();
    const auto seriesOf = [&](const std::string& name) {
        const std::string page = curl(metrics, "/metrics");
        const size_t at = page.find("\n" + name + " ");
        return at == std::string::npos ? std::string("missing") : page.substr(at + name.size() + 2, page.find('\n', at + 1) - at - name.size() - 2);
    };
    EXPECT_EQ(seriesOf("ulmaro_config_last_reload_successful"), "1");
    EXPECT_NE(seriesOf("ulmaro_config_last_reload_timestamp_seconds"), "0");
    int told = 0;
    const auto reload = [&] {
        ++told;
        run->signal(SIGHUP);
        EXPECT_TRUE(UlmaroTest::eventually(
            [&] { return countLines(log(), "the configuration was read again") + countLines(log(), "failed; the configuration in force stays") == told; },
            kStartMs))
            << log();
    };
    const std::string conf = root() + "/Configuration/server.conf";

    replaceInConf("durability(String) = \"batch\"", "durability(String) = \"file\"");
    reload();
    const std::vector<std::string> applied = linesWith(log(), "Reload 1: ");
    ASSERT_EQ(applied.size(), 1u) << log();
    EXPECT_EQ(applied[0].rfind("NOTICE", 0), 0u) << applied[0];
    EXPECT_NE(applied[0].find("Reload 1: the configuration was read again from \"" + conf +
                              "\"; changed protocol.durability \"batch\" -> \"file\"; applied: logging and jobs configured"),
              std::string::npos)
        << applied[0];

    // A block never closed: the block first, twice over.
    const std::string text = TempDir::read(conf);
    replaceInConf("    compression(String) = \"\" {}\n}", "    compression(String) = \"\" {}\n");
    const std::string cause = conf + ":" + std::to_string(1 + std::count(text.begin(), text.begin() + static_cast<ptrdiff_t>(text.find("Ulmaro()")), '\n')) +
                              ": the block of \"Ulmaro\" is never closed: a '}' is missing";
    reload();
    reload();
    const std::vector<std::string> failed = linesWith(log(), "failed; the configuration in force stays: ");
    ASSERT_EQ(failed.size(), 2u) << log();
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(failed[i].rfind("ERROR", 0), 0u) << failed[i];
        EXPECT_NE(failed[i].find("Reload " + std::to_string(i + 2) + " failed; the configuration in force stays: " + cause),
                  std::string::npos)
            << failed[i];
    }
    EXPECT_EQ(seriesOf("ulmaro_config_last_reload_successful"), "0");
    EXPECT_TRUE(pingAnswered(port_));

    run->signal(SIGTERM);
    EXPECT_EQ(run->waitForExit(kStopMs), std::optional<int32_t>(0)) << run->errorText();
}

// A reload while an editor flips server.conf between a valid, restrictive
// file and a broken one that opens the server to everyone: the reload checks
// and applies the same bytes, so the broken one is never applied, not even
// in part.
TEST_F(ServerProgramTest, AReloadDuringEditsAppliesOnlyWhatItChecked) {
    ASSERT_TRUE(laidOut_);
    replaceInConf("allow(String) = \"\"", "allow(String) = \"10.99.0.0/16, 127.0.0.1\"");
    const std::string conf = root() + "/Configuration/server.conf";
    const std::string valid = TempDir::read(conf);
    std::string broken = valid;
    broken.replace(broken.find("\"10.99.0.0/16, 127.0.0.1\""), std::string("\"10.99.0.0/16, 127.0.0.1\"").size(), "\"\"");
    // The error comes last: a reader that stops at it has taken everything before.
    broken += "broken(\n";
    auto run = startServing("edits");

    std::atomic<bool> writing{true};
    std::thread editor([&] {
        const std::string validTemp = root() + "/Configuration/valid.tmp";
        const std::string brokenTemp = root() + "/Configuration/broken.tmp";
        for (bool flip = false; writing.load(); flip = !flip) {
            const std::string& temporary = flip ? brokenTemp : validTemp;
            std::ofstream(temporary, std::ios::trunc) << (flip ? broken : valid);
            std::filesystem::rename(temporary, conf);
        }
        std::ofstream(validTemp, std::ios::trunc) << valid;
        std::filesystem::rename(validTemp, conf);
    });
    constexpr int kReloads = 16;
    for (int told = 1; told <= kReloads; ++told) {
        run->signal(SIGHUP);
        EXPECT_TRUE(UlmaroTest::eventually(
            [&] { return countLines(log(), "the configuration was read again") + countLines(log(), "failed; the configuration in force stays") == told; },
            kStartMs))
            << log();
    }
    writing.store(false);
    editor.join();
    // Never "allow" opened: no reload applied the broken text.
    for (const std::string& line : linesWith(log(), "the configuration was read again")) {
        EXPECT_EQ(line.find("protocol.network.allow"), std::string::npos) << line;
    }
    EXPECT_EQ(countLines(log(), "the configuration was read again") + countLines(log(), "failed; the configuration in force stays"),
              kReloads);
    EXPECT_TRUE(pingAnswered(port_));
    run->signal(SIGTERM);
    EXPECT_EQ(run->waitForExit(kStopMs), std::optional<int32_t>(0)) << run->errorText();
}

// A connection of the test's own that says nothing; whether the server closed it.
class SilentPeer {
public:
    explicit SilentPeer(uint16_t port) {
        Ulmaro::Platform::Network& network = Ulmaro::Platform::currentNetwork();
        if (network.openStreamSocket(fd_) != 0) return;
        connected_ = network.connect(fd_, Ulmaro::Platform::Ipv4Address{0x7F000001u, port}, 10000) == 0;
    }
    ~SilentPeer() {
        if (fd_ != Ulmaro::Platform::kNoSocket) Ulmaro::Platform::currentNetwork().close(fd_);
    }
    SilentPeer(const SilentPeer&) = delete;
    SilentPeer& operator=(const SilentPeer&) = delete;

    bool connected() const { return connected_; }
    // Closed by the server: the end of its stream, or an error, within the time.
    bool closedWithin(uint32_t milliseconds) {
        Ulmaro::Platform::Network& network = Ulmaro::Platform::currentNetwork();
        bool ready = false;
        if (network.waitReadable(fd_, milliseconds, ready) != 0) return true;
        if (!ready) return false;
        char byte = 0;
        size_t received = 0;
        return network.receive(fd_, &byte, 1, received) != 0 || received == 0;
    }

private:
    int fd_ = Ulmaro::Platform::kNoSocket;
    bool connected_ = false;
};

// A changed idle-timeout holds for the connections that come after the
// reload; one that was there keeps the time it was given.
TEST_F(ServerProgramTest, AReloadGivesNewConnectionsTheNewIdleTimeout) {
    ASSERT_TRUE(laidOut_);
    auto run = startServing("idle");
    SilentPeer before(port_);
    ASSERT_TRUE(before.connected());
    replaceInConf("idle-timeout(Integer) = \"600\"", "idle-timeout(Integer) = \"1\"");
    run->signal(SIGHUP);
    ASSERT_TRUE(UlmaroTest::eventually(
        [&] { return log().find("changed protocol.network.connection.idle-timeout \"600\" -> \"1\"") != std::string::npos; },
        kStartMs))
        << log();
    SilentPeer after(port_);
    ASSERT_TRUE(after.connected());
    EXPECT_TRUE(after.closedWithin(kStartMs));
    EXPECT_FALSE(before.closedWithin(0));
    run->signal(SIGTERM);
    EXPECT_EQ(run->waitForExit(kStopMs), std::optional<int32_t>(0)) << run->errorText();
}

// A configuration builder that takes its time, at the start and at a
// reload: the service manager's watchdog hears from the server all the
// while. The keep-alives are timed as they reached the socket, however late
// the test reads them.
TEST_F(ServerProgramTest, TheWatchdogHearsFromTheServerWhileASlowBuilderRuns) {
    ASSERT_TRUE(laidOut_);
    constexpr int64_t kWatchdogMs = 6000;
    const std::string builder = root() + "/bin/ulmaro_confbuilder";
    std::ofstream(builder, std::ios::trunc) << "#!/bin/sh\nsleep 5\nexit 0\n";
    std::filesystem::permissions(builder, std::filesystem::perms::owner_all);
    UlmaroTest::NotifySocket manager;
    ASSERT_TRUE(manager.ready());
    ScopedEnvironment notifySocket("NOTIFY_SOCKET", manager.path());
    ScopedEnvironment watchdog("WATCHDOG_USEC", std::to_string(kWatchdogMs * 1000));
    auto run = startServing("slow");
    std::vector<int64_t> beats;
    const auto now = [] { return Ulmaro::Platform::currentClock().monotonicMilliseconds(); };
    // Receives until a line came, noting when each WATCHDOG=1 arrived.
    const auto awaitLine = [&](const std::string& wanted) {
        const int64_t end = now() + kStartMs;
        while (now() < end) {
            int64_t arrived = -1;
            const std::string state = manager.receive(1000, &arrived);
            if (state == "WATCHDOG=1") {
                EXPECT_GE(arrived, 0);
                beats.push_back(arrived);
            }
            if (state.find(wanted) != std::string::npos) return true;
        }
        return false;
    };
    ASSERT_TRUE(awaitLine("READY=1")) << run->errorText();
    // The start's builder ran for five seconds before this.
    EXPECT_GE(beats.size(), 3u);
    run->signal(SIGHUP);
    ASSERT_TRUE(awaitLine("RELOADING=1"));
    const size_t beforeReload = beats.size();
    ASSERT_TRUE(awaitLine("READY=1"));
    EXPECT_GE(beats.size() - beforeReload, 3u);
    ASSERT_TRUE(awaitLine("WATCHDOG=1"));
    int64_t longest = 0;
    for (size_t i = 1; i < beats.size(); ++i) longest = std::max(longest, beats[i] - beats[i - 1]);
    // Recorded, not asserted: a real gap says as much about the machine as
    // about the server; how often it beats is pinned on a fake clock in the
    // core's unit test.
    RecordProperty("longest_watchdog_gap_ms", std::to_string(longest));
    run->signal(SIGTERM);
    EXPECT_EQ(run->waitForExit(kStopMs), std::optional<int32_t>(0)) << run->errorText();
}

TEST_F(ServerProgramTest, ABusyPortEndsTheFirstStartWith20AndNamesThePort) {
    ASSERT_TRUE(laidOut_);
    Ulmaro::Platform::Network& network = Ulmaro::Platform::currentNetwork();
    int holder = Ulmaro::Platform::kNoSocket;
    ASSERT_EQ(network.openStreamSocket(holder), 0);
    ASSERT_EQ(network.bind(holder, Ulmaro::Platform::Ipv4Address{0, port_}), 0);
    ASSERT_EQ(network.listen(holder), 0);
    ProgramRun run(program(), outputs_.path(), "busy");
    // Not the configuration's fault: the unit may try again later.
    EXPECT_EQ(run.waitForExit(kStartMs), std::optional<int32_t>(20));
    network.close(holder);
    const std::string error = run.errorText();
    EXPECT_EQ(error.rfind("port " + std::to_string(port_) +
                              ": Address already in use (EADDRINUSE): another program listens on it, or a connection of "
                              "this machine holds it",
                          0),
              0u)
        << error;
    // The key to change, in its file.
    EXPECT_NE(error.find("change protocol.network.server-port in \"" + root() + "/Configuration/server.conf\""),
              std::string::npos)
        << error;
    EXPECT_NE(error.find("\nCore: The port cannot be bound; the server did not start. (Code: 0.18)\n"), std::string::npos)
        << error;
    EXPECT_TRUE(lockIsFree());
}

TEST_F(ServerProgramTest, ASecondServerOnTheSameLockDirectoryEndsWith20) {
    ASSERT_TRUE(laidOut_);
    // Told nothing, the program of a tree takes the tree's run/.
    ScopedEnvironment locks("ULMARO_LOCK_DIR", std::nullopt);
    auto first = startServing("first");
    ProgramRun second(program(), outputs_.path(), "second");
    ASSERT_TRUE(second.started());
    EXPECT_EQ(second.waitForExit(kStartMs), std::optional<int32_t>(20));
    EXPECT_NE(second.errorText().find("An instance of the core already exists."), std::string::npos)
        << second.errorText();
    // Which directory, who holds it, and what to set for another tree.
    EXPECT_NE(second.errorText().find("The lock directory \"" + root() + "/run\" is held by process " +
                                      std::to_string(first->processId()) + ": "),
              std::string::npos)
        << second.errorText();
    EXPECT_NE(second.errorText().find("(ULMARO_LOCK_DIR)"), std::string::npos) << second.errorText();
    EXPECT_FALSE(first->exitCode().has_value());
    first->signal(SIGTERM);
    EXPECT_EQ(first->waitForExit(kStopMs), std::optional<int32_t>(0));
}

struct UploadCase {
    const char* tag;
    int32_t version;
    bool gzipSource;
    // Below the incoming directory.
    const char* directory;
    const char* prefix;
};

TEST_F(ServerProgramTest, UploadsInBothVersionsAreStoredWholeAndAcknowledged) {
    ASSERT_TRUE(laidOut_);
    const std::vector<UploadCase> cases = {
        {"FL_TY_W2K_PRC", 1, false, "", "data-"},          {"FL_TY_W2K_PRC", 2, false, "", "data-"},
        {"FL_TY_W2K_PRC", 1, true, "", "data-"},           {"FL_TY_W2K_PRC", 2, true, "", "data-"},
        {"FL_TY_FLEXLOG", 1, false, "archiver/", "archiver-"}, {"FL_TY_LICPOL2", 2, false, "archiver/", "archiver-"},
        {"FL_TY_RECORDR", 2, true, "archiver/", "archiver-"},
    };
    const std::string incoming = root() + "/data/incoming/";
    ASSERT_TRUE(std::filesystem::is_directory(incoming + "archiver"));
    for (const bool compressed : {false, true}) {
        if (compressed) replaceInConf("compression(String) = \"\"", "compression(String) = \"global=gzip\"");
        auto run = startServing(compressed ? "gzip" : "plain");
        TempDir sources;
        std::vector<std::string> contents;
        std::vector<std::string> paths;
        for (size_t i = 0; i < cases.size(); ++i) {
            // Each its own content, so that stored files map back to their case.
            std::string content = "case " + std::to_string(i) + "\n";
            while (content.size() < 4096 * static_cast<size_t>(cases[i].version) + 7) content += content;
            contents.push_back(content);
            const std::string bytes = cases[i].gzipSource ? UlmaroTest::gzipped(content) : content;
            paths.push_back(sources.write("usage" + std::to_string(i) + (cases[i].gzipSource ? ".gz" : ".dat"), bytes));
        }
        // Every case its own sender, all at once.
        {
            UlmaroTest::UploadClient client("127.0.0.1", port_);
            std::vector<int32_t> results(cases.size(), -1);
            std::vector<std::thread> senders;
            for (size_t i = 0; i < cases.size(); ++i) {
                senders.emplace_back([&, i] {
                    results[i] = client.upload({paths[i]}, cases[i].tag, cases[i].version, true);
                });
            }
            for (std::thread& sender : senders) sender.join();
            for (size_t i = 0; i < cases.size(); ++i) {
                EXPECT_EQ(results[i], 0) << i << compressed;
                // Acknowledged: the sender deleted its file.
                EXPECT_FALSE(std::filesystem::exists(paths[i])) << i << compressed;
            }
        }
        std::vector<std::string> stored = filesIn(incoming);
        for (const std::string& name : filesIn(incoming + "archiver")) stored.push_back("archiver/" + name);
        EXPECT_EQ(stored.size(), cases.size()) << compressed;
        std::vector<int32_t> copies(cases.size(), 0);
        for (const std::string& name : stored) {
            EXPECT_FALSE(endsWith(name, ".tmp") || endsWith(name, ".lock")) << name;
            const std::string bytes = TempDir::read(incoming + name);
            const std::string content = UlmaroTest::contentOf(incoming + name);
            const auto found = std::find(contents.begin(), contents.end(), content);
            if (found == contents.end()) {
                ADD_FAILURE() << name << " matches no source";
                continue;
            }
            const size_t i = static_cast<size_t>(found - contents.begin());
            ++copies[i];
            const UploadCase& upload = cases[i];
            EXPECT_EQ(name.rfind(std::string(upload.directory) + upload.prefix, 0), 0u) << name;
            EXPECT_TRUE(endsWith(name, compressed ? ".in.gz" : ".in")) << name;
            // Stored as sent, except that the server compresses a plain stream when asked to.
            if (compressed && !upload.gzipSource) {
                EXPECT_TRUE(UlmaroTest::isGzip(bytes)) << name;
            } else {
                EXPECT_EQ(bytes, upload.gzipSource ? UlmaroTest::gzipped(content) : content) << name;
            }
            std::filesystem::remove(incoming + name);
        }
        EXPECT_EQ(copies, std::vector<int32_t>(cases.size(), 1)) << compressed;
        run->signal(SIGTERM);
        EXPECT_EQ(run->waitForExit(kStopMs), std::optional<int32_t>(0));
        // Nothing left behind: no working files, no locks.
        std::vector<std::string> left = filesIn(incoming);
        for (const std::string& name : filesIn(incoming + "archiver")) left.push_back(name);
        EXPECT_TRUE(left.empty()) << compressed << " " << (left.empty() ? "" : left.front());
    }
}

// Under the unit's UMask=0027 a received file, plain or compressed, is
// readable by the service's group, where a consumer of incoming/ runs, and
// by nobody else.
TEST_F(ServerProgramTest, UnderTheUnitsUmaskTheGroupReadsReceivedFiles) {
    ASSERT_TRUE(laidOut_);
    struct ScopedUmask {
        ScopedUmask() : before(::umask(027)) {}
        ~ScopedUmask() { ::umask(before); }
        mode_t before;
    } unitUmask;
    auto run = startServing("umask");
    TempDir sources;
    const std::string incoming = root() + "/data/incoming/";
    const auto storedMode = [&](const char* name) {
        const std::string source = sources.write(name, std::string(3000, 'm'));
        UlmaroTest::UploadClient client("127.0.0.1", port_);
        EXPECT_EQ(client.upload({source}, "FL_TY_W2K_PRC", 2, true), 0);
        const std::vector<std::string> stored = filesIn(incoming);
        EXPECT_EQ(stored.size(), 1u);
        // In octal, as ls and chmod show it.
        std::ostringstream mode;
        if (stored.size() == 1) {
            mode << std::oct << static_cast<unsigned>(std::filesystem::status(incoming + stored.front()).permissions());
            std::filesystem::remove(incoming + stored.front());
        }
        return mode.str();
    };
    const std::string wanted = "640";
    EXPECT_EQ(storedMode("plain.dat"), wanted);
    replaceInConf("compression(String) = \"\"", "compression(String) = \"global=gzip\"");
    run->signal(SIGHUP);
    ASSERT_TRUE(UlmaroTest::eventually([&] { return log().find("files stored gzip-compressed") != std::string::npos; },
                                       kStartMs))
        << log();
    EXPECT_EQ(storedMode("compressed.dat"), wanted);
    run->signal(SIGTERM);
    EXPECT_EQ(run->waitForExit(kStopMs), std::optional<int32_t>(0)) << run->errorText();
}

TEST_F(ServerProgramTest, AnUploadCutByKillLeavesNoFinalFileAndItsRetryIsStoredOnce) {
    ASSERT_TRUE(laidOut_);
    const std::string incoming = root() + "/data/incoming/";
    // Half of it is sent before the kill: enough to be mid-upload.
    std::string content(1u << 20, '\0');
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 7919u) >> 5);
    TempDir sources;
    const std::string source = sources.write("usage.dat", content);
    {
        auto run = startServing("killed");
        const UlmaroTest::UploadClient client("127.0.0.1", port_);
        // A sender that stops halfway, so the server is surely mid-upload when it dies.
        Ulmaro::Protocol sender;
        ASSERT_TRUE(client.connect(sender));
        sender.sendType("FL_TR_BEG_REQ");
        ASSERT_TRUE(sender.expectType("FL_TR_BEG_ACK"));
        sender.sendType("FL_CL_LG_BREQ");
        ASSERT_TRUE(sender.expectType("FL_CL_LG_BACK"));
        sender.sendType("FL_TY_W2K_PRC");
        ASSERT_TRUE(sender.expectType("FL_GO_ON_____"));
        sender.sendScalar(static_cast<int32_t>(content.size()));
        for (size_t sent = 0; sent < content.size() / 2;) {
            int32_t out = 0;
            ASSERT_TRUE(Ulmaro::SocketOps::sendBuffer(*sender.getSocket(), content.data() + sent,
                                                      static_cast<int32_t>(content.size() / 2 - sent), out));
            sent += static_cast<size_t>(out);
        }
        const auto workingFile = [&] {
            for (const std::string& name : filesIn(incoming)) {
                if (endsWith(name, ".tmp")) return name;
            }
            return std::string();
        };
        ASSERT_TRUE(UlmaroTest::eventually([&] { return !workingFile().empty(); }, kStartMs));
        run->signal(SIGKILL);
        EXPECT_TRUE(run->waitForExit(kStopMs).has_value());
        // Only the working file: nothing under a final name.
        EXPECT_EQ(filesIn(incoming), std::vector<std::string>{workingFile()});
    }
    auto run = startServing("restarted");
    const UlmaroTest::UploadClient client("127.0.0.1", port_);
    // The start-up sweep took the working file.
    EXPECT_EQ(filesIn(incoming), std::vector<std::string>{});
    EXPECT_EQ(client.upload({source}, "FL_TY_W2K_PRC", 2, true), 0);
    EXPECT_FALSE(std::filesystem::exists(source));
    const std::vector<std::string> stored = filesIn(incoming);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_TRUE(endsWith(stored.front(), ".in")) << stored.front();
    EXPECT_TRUE(TempDir::read(incoming + stored.front()) == content);
    run->signal(SIGTERM);
    EXPECT_EQ(run->waitForExit(kStopMs), std::optional<int32_t>(0));
}

bool logged(const UlmaroTest::UploadClient& client, int32_t messageNumber) {
    const std::vector<Ulmaro::LogRecord> records = client.captured().records();
    return std::any_of(records.begin(), records.end(), [&](const Ulmaro::LogRecord& record) {
        return record.kind == Ulmaro::LogRecord::KIND_CODED && record.messageNumber == messageNumber;
    });
}

TEST_F(ServerProgramTest, AFullDiskRefusesFilesAndTheServerGoesOn) {
    ASSERT_TRUE(laidOut_);
    const std::string incoming = root() + "/data/incoming/";
    // The receiver keeps 1 MiB and 5 KiB spare: 1080 KiB take a small file but
    // not 64 KiB, which still fit in the socket buffers, so the sender reads
    // the answer.
    UlmaroTest::ScopedTmpfs volume(incoming, "1080k");
    if (!volume.mounted()) GTEST_SKIP() << "no tmpfs can be mounted here";
    auto run = startServing("full");
    UlmaroTest::UploadClient client("127.0.0.1", port_);
    TempDir sources;

    // More than the volume can take: refused, nothing partial, the sender keeps its file.
    const std::string large = sources.write("large.dat", std::string(64u << 10, 'L'));
    client.upload({large}, "FL_TY_W2K_PRC", 1, true);
    EXPECT_TRUE(logged(client, 24)) << "no FL_FAILED____";
    EXPECT_TRUE(std::filesystem::exists(large) || std::filesystem::exists(large + ".problem"));
    EXPECT_EQ(filesIn(incoming), std::vector<std::string>{});

    // Nearly full, with less than the reserve left: not even offered, though
    // more than the small file's size is free.
    const uint64_t available = std::filesystem::space(incoming).available;
    const uint64_t left = 512u << 10;
    ASSERT_GT(available, left);
    std::ofstream(incoming + "filler") << std::string(available - left, 'F');
    ASSERT_LE(std::filesystem::space(incoming).available, Ulmaro::ReceptionSettings::kDefaultMinFreeSpace);
    ASSERT_GT(std::filesystem::space(incoming).available, 1000u);
    const std::string small = sources.write("small.dat", std::string(1000, 's'));
    client.upload({small}, "FL_TY_W2K_PRC", 2, true);
    EXPECT_TRUE(logged(client, 25)) << "no FL_DO_NOT_SND";
    EXPECT_TRUE(std::filesystem::exists(small));
    EXPECT_EQ(filesIn(incoming), std::vector<std::string>{"filler"});

    // Still serving; once there is space again it takes the file.
    EXPECT_TRUE(pingAnswered(client));
    std::filesystem::remove(incoming + "filler");
    EXPECT_EQ(client.upload({small}, "FL_TY_W2K_PRC", 2, true), 0);
    EXPECT_FALSE(std::filesystem::exists(small));
    const std::vector<std::string> stored = filesIn(incoming);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(TempDir::read(incoming + stored.front()), std::string(1000, 's'));
    std::filesystem::remove(incoming + stored.front());
    run->signal(SIGTERM);
    EXPECT_EQ(run->waitForExit(kStopMs), std::optional<int32_t>(0));
}

// scripts/run from a copy of the scripts, dist/ and the README, with the program the tests built.
class RunScriptTest : public ::testing::Test {
protected:
    RunScriptTest() {
        for (const char* folder : {"scripts", "dist", "README.md"}) {
            std::filesystem::copy(std::string(ULMARO_SOURCE_DIR) + "/" + folder, checkout_.file(folder),
                                  std::filesystem::copy_options::recursive);
        }
    }

    std::string conf() const { return checkout_.file("state/Configuration/server.conf"); }

    TempDir checkout_;
    TempDir outputs_;
    ScopedEnvironment binary_{"ULMARO_SERVER_BIN", ULMARO_SERVER_PROGRAM};
    ScopedEnvironment signal_{"signal", std::nullopt};
};

TEST_F(RunScriptTest, TheScriptBecomesTheServerAndAGivenPortMovesAnExistingTree) {
    const uint16_t first = UlmaroTest::unusedLoopbackPort();
    {
        ScopedEnvironment port("ULMARO_PORT", std::to_string(first));
        ProgramRun run(checkout_.file("scripts/run"), outputs_.path(), "first");
        ASSERT_TRUE(run.started());
        ASSERT_TRUE(UlmaroTest::eventually([&] { return portAnswers(first) || run.exitCode().has_value(); }, kStartMs))
            << run.errorText();
        // Ctrl-C reaches the server itself: the script is the server now.
        run.signal(SIGINT);
        EXPECT_EQ(run.waitForExit(kStopMs), std::optional<int32_t>(0)) << run.errorText();
    }
    const std::string kept = TempDir::read(conf());
    ASSERT_NE(kept.find("\"" + std::to_string(first) + "\""), std::string::npos);
    // An edit of the administrator's survives the move of the port.
    std::ofstream(conf(), std::ios::app) << "\n";

    uint16_t second = UlmaroTest::unusedLoopbackPort();
    while (second == first) second = UlmaroTest::unusedLoopbackPort();
    {
        ScopedEnvironment port("ULMARO_PORT", std::to_string(second));
        ProgramRun run(checkout_.file("scripts/run"), outputs_.path(), "second");
        ASSERT_TRUE(run.started());
        ASSERT_TRUE(UlmaroTest::eventually([&] { return portAnswers(second) || run.exitCode().has_value(); }, kStartMs))
            << run.errorText();
        const std::string said = TempDir::read(outputs_.file("second.out"));
        EXPECT_NE(said.find("is now " + std::to_string(second) + " (it was " + std::to_string(first) + ")"), std::string::npos)
            << said;
        // The metrics pages next to it move along, and it says so.
        EXPECT_NE(said.find("metrics.listen is now on port " + std::to_string(second + 1) + " (it was " +
                            std::to_string(first + 1) + ")"),
                  std::string::npos)
            << said;
        run.signal(SIGTERM);
        EXPECT_EQ(run.waitForExit(kStopMs), std::optional<int32_t>(0)) << run.errorText();
    }
    std::string moved = kept + "\n";
    moved.replace(moved.find("\"" + std::to_string(first) + "\""), std::to_string(first).size() + 2,
                  "\"" + std::to_string(second) + "\"");
    const std::string metrics = "\"127.0.0.1:" + std::to_string(first + 1) + "\"";
    ASSERT_NE(moved.find(metrics), std::string::npos) << moved;
    moved.replace(moved.find(metrics), metrics.size(), "\"127.0.0.1:" + std::to_string(second + 1) + "\"");
    EXPECT_EQ(TempDir::read(conf()), moved);

    // Without ULMARO_PORT the tree keeps its port.
    ScopedEnvironment noPort("ULMARO_PORT", std::nullopt);
    ProgramRun run(checkout_.file("scripts/run"), outputs_.path(), "third");
    ASSERT_TRUE(UlmaroTest::eventually([&] { return portAnswers(second) || run.exitCode().has_value(); }, kStartMs))
        << run.errorText();
    run.signal(SIGTERM);
    EXPECT_EQ(run.waitForExit(kStopMs), std::optional<int32_t>(0)) << run.errorText();
}

TEST_F(RunScriptTest, APortThatIsNoNumberIsRefused) {
    ScopedEnvironment port("ULMARO_PORT", "47o7o");
    ProgramRun run(checkout_.file("scripts/run"), outputs_.path(), "bad");
    EXPECT_EQ(run.waitForExit(kStartMs), std::optional<int32_t>(2));
    EXPECT_NE(run.errorText().find("ULMARO_PORT must be a port number"), std::string::npos) << run.errorText();
    EXPECT_FALSE(std::filesystem::exists(checkout_.file("state")));
}

// A version-2 file whose every transfer arrives damaged: the server asks for
// it twice more, then answers "FL_FAILED____".
void sendDamagedFile(const UlmaroTest::UploadClient& client) {
    Ulmaro::Protocol sender;
    ASSERT_TRUE(client.connect(sender));
    sender.sendType("FL_TR_BG2_REQ");
    ASSERT_TRUE(sender.expectType("FL_TR_BG2_ACK"));
    sender.sendType("FL_TY_W2K_PRC");
    ASSERT_TRUE(sender.expectType("FL_GO_ON_____"));
    sender.sendString("1");
    ASSERT_EQ(sender.receiveString(), "OK");
    for (const char* answer : {"RESEND", "RESEND", "ERROR"}) {
        sender.sendScalar(5);
        int32_t out = 0;
        ASSERT_TRUE(Ulmaro::SocketOps::sendBuffer(*sender.getSocket(), "hello", 5, out));
        ASSERT_EQ(out, 5);
        EXPECT_EQ(sender.receiveString(), answer);
    }
    EXPECT_EQ(sender.receiveType(), "FL_FAILED____");
}

// The fields of a transfer line's text, from the word before the first
// "name=" on: the event and each name with its value.
std::vector<std::pair<std::string, std::string>> transferFields(const std::string& line, const std::string& event) {
    std::vector<std::pair<std::string, std::string>> fields;
    const size_t start = line.find(": " + event + " ");
    if (start == std::string::npos) return fields;
    std::istringstream words(line.substr(start + 2));
    std::string word;
    words >> word;
    fields.emplace_back("event", word);
    while (words >> word) {
        const size_t equals = word.find('=');
        fields.emplace_back(word.substr(0, equals), equals == std::string::npos ? "" : word.substr(equals + 1));
    }
    return fields;
}

TEST_F(ServerProgramTest, UploadsAreLoggedAndCountedAndMetricsAndHealthAnswerOverHttp) {
    ASSERT_TRUE(laidOut_);
    // A reserve of its own, which the page shows.
    replaceInConf("min-free-space(Integer) = \"1053696\"", "min-free-space(Integer) = \"2097152\"");
    uint16_t metrics = 0;
    auto run = startServingWithMetrics("metrics", metrics);
    ASSERT_NE(metrics, 0) << log();
    // Healthy from the watchdog's first look on.
    EXPECT_TRUE(UlmaroTest::eventually([&] { return curl(metrics, "/health") == "OK\n\n200"; }, kStartMs))
        << curl(metrics, "/health");

    TempDir sources;
    {
        UlmaroTest::UploadClient client("127.0.0.1", port_);
        // A hello ends its connection: the files come on others, from its address.
        Ulmaro::Protocol hello;
        ASSERT_TRUE(client.connect(hello));
        hello.sendType("HEL_WLD3_REQ_");
        hello.sendString(R"({"hostname":"pc01.corp","version":"7.0.1"})");
        EXPECT_EQ(hello.receiveType(), "HEL_WLD3_ACK_");
        // The hello is answered before its record is kept: the files name the host once it is.
        EXPECT_TRUE(UlmaroTest::eventually(
            [&] { return curl(metrics, "/metrics").find("\nulmaro_client_info_records 1\n") != std::string::npos; },
            kStartMs));
        EXPECT_EQ(client.upload({sources.write("one.dat", std::string(3000, '1'))}, "FL_TY_W2K_PRC", 2), 0);
        EXPECT_EQ(client.upload({sources.write("two.dat", std::string(700, '2'))}, "FL_TY_FLEXLOG", 1), 0);
        sendDamagedFile(client);
        // A peer that speaks no protocol.
        Ulmaro::Protocol stranger;
        ASSERT_TRUE(client.connect(stranger));
        stranger.sendType("XX_UNKNOWN___");
        // Closed once the server has said why.
        EXPECT_THROW(stranger.receiveType(), Ulmaro::ProtocolException);
    }
    const std::string page = curl(metrics, "/metrics");
    const std::string incoming = "{directory=\"" + root() + "/data/incoming\"} ";
    const std::string archiver = "{directory=\"" + root() + "/data/incoming/archiver\"} ";
    for (const std::string& series : std::vector<std::string>{
             "\nulmaro_files_received_total{kind=\"data\"} 1\n",
             "\nulmaro_files_received_total{kind=\"archiver\"} 1\n",
             "\nulmaro_bytes_received_total 3700\n",
             "\nulmaro_files_refused_total{reason=\"checksum\"} 1\n",
             "\nulmaro_files_refused_total{reason=\"no_space\"} 0\n",
             "\nulmaro_last_stored_timestamp_seconds 1",
             "\nulmaro_build_info{version=\"",
             "\nprocess_open_fds ",
             "\nprocess_start_time_seconds 1",
             // Counted at the start and at most a scan behind later: only their presence is sure here.
             "\nulmaro_incoming_files" + incoming,
             "\nulmaro_incoming_files" + archiver,
             "\nulmaro_incoming_oldest_file_age_seconds" + incoming,
             "\nulmaro_incoming_free_bytes" + incoming,
             "\nulmaro_incoming_reserve_bytes 2097152\n",
             "\nulmaro_checksum_resends_total 2\n",
             "\nulmaro_sync_duration_seconds_count 2\n",
             "\nulmaro_core_rebuilds_total 0\n",
             "\nulmaro_healthy 1\n",
             "\nulmaro_uptime_seconds ",
             "\nulmaro_client_info_records 1\n",
             "\n200",
         }) {
        EXPECT_NE(page.find(series), std::string::npos) << series << "\n" << page;
    }
    EXPECT_EQ(curl(metrics, "/nothing").substr(curl(metrics, "/nothing").rfind('\n') + 1), "404");

    run->signal(SIGTERM);
    EXPECT_EQ(run->waitForExit(kStopMs), std::optional<int32_t>(0)) << run->errorText();
    EXPECT_NE(curl(metrics, "/health").rfind("curl failed", 0), std::string::npos) << "off with the server";

    const std::string text = log();
    // The line format of a new tree: LF alone.
    EXPECT_EQ(text.find('\r'), std::string::npos) << text;
    // One line per stored or refused file, in fields.
    const std::vector<std::string> stored = linesWith(text, ": stored peer=127.0.0.1:");
    ASSERT_EQ(stored.size(), 2u) << text;
    EXPECT_EQ(stored[0].rfind("NOTICE", 0), 0u) << stored[0];
    EXPECT_NE(stored[0].find(" host=pc01.corp type=FL_TY_W2K_PRC file=data-"), std::string::npos) << stored[0];
    EXPECT_NE(stored[0].find(".in bytes=3000 ms="), std::string::npos) << stored[0];
    EXPECT_EQ(stored[0].substr(stored[0].size() - 23), " version=2 tls=0 cert=-") << stored[0];
    EXPECT_NE(stored[1].find(" type=FL_TY_FLEXLOG file=archiver-"), std::string::npos) << stored[1];
    EXPECT_EQ(stored[1].substr(stored[1].size() - 23), " version=1 tls=0 cert=-") << stored[1];
    const std::vector<std::string> refused = linesWith(text, ": refused peer=127.0.0.1:");
    ASSERT_EQ(refused.size(), 1u) << text;
    EXPECT_NE(refused[0].find(" host=pc01.corp type=FL_TY_W2K_PRC reason=checksum"), std::string::npos) << refused[0];
    // The README's examples are lines of this run: the same fields in the same order, and the same values
    // but for those of the moment (address, file name, milliseconds) and the reason.
    const std::string readme = TempDir::read(std::string(ULMARO_SOURCE_DIR) + "/README.md");
    for (const auto& [event, real] : {std::pair<std::string, std::string>{"stored", stored[0]}, {"refused", refused[0]}}) {
        const std::vector<std::string> examples = linesWith(readme, ": " + event + " peer=");
        ASSERT_FALSE(examples.empty()) << event;
        for (const std::string& example : examples) {
            if (example.find(" ...") != std::string::npos) continue;  // the json example's shortened text
            const auto shown = transferFields(example, event);
            const auto written = transferFields(real, event);
            ASSERT_EQ(shown.size(), written.size()) << example << "\n" << real;
            for (size_t i = 0; i < shown.size(); ++i) {
                const auto& [name, value] = shown[i];
                EXPECT_EQ(name, written[i].first) << example << "\n" << real;
                if (name == "file") {
                    EXPECT_EQ(value.substr(0, 5), written[i].second.substr(0, 5)) << example;
                } else if (name != "peer" && name != "ms" && name != "reason") {
                    EXPECT_EQ(value, written[i].second) << name << "\n" << example << "\n" << real;
                }
            }
        }
    }
    // The bad peer: one WARNING line, no trace at the default level.
    const std::vector<std::string> stranger = linesWith(text, "XX_UNKNOWN___");
    ASSERT_EQ(stranger.size(), 1u) << text;
    EXPECT_EQ(stranger[0].rfind("WARNING", 0), 0u) << stranger[0];
    // Start and stop.
    const std::vector<std::string> started = linesWith(text, "The server has started: version ");
    ASSERT_EQ(started.size(), 1u) << text;
    // RFC 3339 with the offset: 2026-12-12T22:51:44+01:00.
    const std::string time = started[0].substr(9, started[0].find(' ', 9) - 9);
    ASSERT_EQ(time.size(), 25u) << started[0];
    EXPECT_TRUE(time[19] == '+' || time[19] == '-') << started[0];
    EXPECT_NE(started[0].find(", port " + std::to_string(port_) + ", "), std::string::npos) << started[0];
    EXPECT_NE(started[0].find("metrics 127.0.0.1:" + std::to_string(metrics) + "."), std::string::npos) << started[0];
    const std::vector<std::string> stopped = linesWith(text, "The server stops: the service was asked to stop; it ran ");
    ASSERT_EQ(stopped.size(), 1u) << text;
    EXPECT_NE(stopped[0].find(" and stored 2 files."), std::string::npos) << stopped[0];
    // One log file: the start-up file holds no line of the running server, and no look-up of the configuration.
    const std::string startup = TempDir::read(root() + "/Log/UlmaroDebug.log");
    EXPECT_NE(startup.find("Stage 1 of Server startup is completed."), std::string::npos) << startup;
    EXPECT_TRUE(linesWith(startup, "stored peer=").empty());
    EXPECT_TRUE(linesWith(startup, "debug-5 ").empty()) << startup;
}

// A builder that cannot run ends the start before the configuration names the
// catalogue's directory: what went wrong is told in words all the same.
TEST_F(ServerProgramTest, ABuilderThatCannotRunIsToldInWords) {
    ASSERT_TRUE(laidOut_);
    std::filesystem::remove(root() + "/bin/ulmaro_confbuilder");
    ProgramRun run(program(), outputs_.path(), "nobuilder");
    ASSERT_TRUE(run.started());
    const std::optional<int32_t> code = run.waitForExit(kStartMs);
    ASSERT_TRUE(code.has_value());
    EXPECT_NE(*code, 0);
    const std::string startup = TempDir::read(root() + "/Log/UlmaroDebug.log");
    EXPECT_EQ(startup.find("Message not found"), std::string::npos) << startup;
    int told = 0;
    for (const std::string& line : linesWith(startup, "CRITICAL ")) {
        if (line.find(": The configuration ") != std::string::npos) ++told;
    }
    EXPECT_EQ(told, 1) << startup;
}

// The start-up file is written before server.conf is read, yet it takes the
// configured layout as the other files do; a classic header names the
// revision that the metrics page names.
TEST_F(ServerProgramTest, TheStartUpFileTakesTheConfiguredLayoutAndOneRevision) {
    ASSERT_TRUE(laidOut_);
    const std::string startupPath = root() + "/Log/UlmaroDebug.log";
    replaceInConf("format(String) = \"line\"", "format(String) = \"classic\"");
    {
        uint16_t metrics = 0;
        auto run = startServingWithMetrics("classic", metrics);
        ASSERT_NE(metrics, 0) << log();
        const std::string page = curl(metrics, "/metrics");
        run->signal(SIGTERM);
        EXPECT_EQ(run->waitForExit(kStopMs), std::optional<int32_t>(0)) << run->errorText();
        const std::string marker = "revision=\"";
        const size_t at = page.find(marker, page.find("ulmaro_build_info{"));
        ASSERT_NE(at, std::string::npos) << page;
        const size_t start = at + marker.size();
        const std::string revision = page.substr(start, page.find('"', start) - start);
        for (const std::string& text : {TempDir::read(startupPath), log()}) {
            EXPECT_GT(countLines(text, "Ulmaro VERSION("), 0) << text;
            EXPECT_EQ(countLines(text, "Ulmaro VERSION("), countLines(text, ") REVISION(" + revision + ")")) << text;
        }
    }

    std::filesystem::remove(startupPath);
    replaceInConf("format(String) = \"classic\"", "format(String) = \"line\"");
    auto run = startServing("line");
    run->signal(SIGTERM);
    EXPECT_EQ(run->waitForExit(kStopMs), std::optional<int32_t>(0)) << run->errorText();
    const std::string startup = TempDir::read(startupPath);
    EXPECT_EQ(startup.find('\r'), std::string::npos) << startup;
    EXPECT_NE(startup.find("Opened log file \"UlmaroDebug.log\" by Ulmaro "), std::string::npos) << startup;
    std::istringstream lines(startup);
    int count = 0;
    for (std::string line; std::getline(lines, line); ++count) {
        // "SEVERITY" padded to 8, then the time with its zone, as in server.log.
        ASSERT_GE(line.size(), 35u) << line;
        EXPECT_TRUE(line[9 + 19] == '+' || line[9 + 19] == '-') << line;
        EXPECT_EQ(line[9 + 25], ' ') << line;
    }
    EXPECT_GT(count, 2) << startup;
}

TEST_F(ServerProgramTest, TheFleetIsSeenOnTheCommandLineAndOnThePagesChosen) {
    ASSERT_TRUE(laidOut_);
    replaceInConf("127.0.0.1:" + std::to_string(port_ + 1) + "\" {}",
                  "127.0.0.1:0\" {}\n    pages(String) = \"clients, connections\" {}");
    auto run = startServing("fleet");
    const std::string marker = ", metrics 127.0.0.1:";
    ASSERT_TRUE(UlmaroTest::eventually([&] { return log().find(marker) != std::string::npos; }, kStartMs)) << log();
    const std::string startLine = linesWith(log(), marker).front();
    const auto metrics = static_cast<uint16_t>(std::stoul(startLine.substr(startLine.find(marker) + marker.size())));
    // Points the test's protocol side at the server.
    UlmaroTest::UploadClient client("127.0.0.1", port_);
    {
        Ulmaro::Protocol hello;
        ASSERT_TRUE(client.connect(hello));
        hello.sendType("HEL_WLD3_REQ_");
        hello.sendString(R"({"hostname":"pc01.corp","version":"7.0.1"})");
        EXPECT_EQ(hello.receiveType(), "HEL_WLD3_ACK_");
    }
    // A connection held open, that has said nothing yet.
    Ulmaro::Protocol waiting;
    ASSERT_TRUE(client.connect(waiting));
    // The hello is answered before its record is kept.
    EXPECT_TRUE(UlmaroTest::eventually(
        [&] { return curl(metrics, "/clients").find("\"pc01.corp\"") != std::string::npos; }, kStartMs));
    const std::string clients = curl(metrics, "/clients");
    EXPECT_NE(clients.find("\"host\" : \"pc01.corp\""), std::string::npos) << clients;
    EXPECT_NE(clients.find("\"version\" : \"7.0.1\""), std::string::npos) << clients;
    EXPECT_NE(clients.find("\"address\" : \"127.0.0.1\""), std::string::npos) << clients;
    EXPECT_EQ(curl(metrics, "/nothing"), "Not found: try /metrics, /health, /clients or /connections\n\n404");
    EXPECT_TRUE(UlmaroTest::eventually([&] { return curl(metrics, "/connections").find("\"state\" : \"idle\"") !=
                                                    std::string::npos; }))
        << curl(metrics, "/connections");
    EXPECT_NE(curl(metrics, "/connections").find("\"peer\" : \"127.0.0.1:"), std::string::npos);
    // Named by the hello that came from its address before.
    EXPECT_NE(curl(metrics, "/connections").find("\"host\" : \"pc01.corp\""), std::string::npos)
        << curl(metrics, "/connections");
    run->signal(SIGTERM);
    EXPECT_EQ(run->waitForExit(kStopMs), std::optional<int32_t>(0)) << run->errorText();

    // The command line reads the store's file, which the running server wrote
    // at its start; a file written as the store writes it stands in for a later one.
    tree_.write("Configuration/ulmaro_client_info.json",
                R"({"pc01.corp": {"client": {"hostname": "pc01.corp", "version": "7.0.1"},
                             "server": {"hostname": "pc01", "ip": "10.0.0.1", "date": "2023-11-14T23:13:20+01:00",
                                        "epoch": "1700000000"}},
                    "pc02": {"client": {"hostname": "pc02", "version": "6.5"},
                             "server": {"hostname": "pc02", "ip": "10.0.0.2", "date": "2023-11-14T23:14:20+01:00",
                                        "epoch": "1700000060"}}})");
    for (const bool asJson : {false, true}) {
        std::vector<std::string> arguments{program(), "--clients"};
        if (asJson) arguments.push_back("--json");
        int32_t exitCode = -1;
        std::string printed;
        ASSERT_EQ(Ulmaro::Platform::runProgram(arguments, exitCode, &printed), 0);
        EXPECT_EQ(exitCode, 0) << printed;
        if (asJson) {
            EXPECT_LT(printed.find("\"pc02\""), printed.find("\"pc01.corp\"")) << printed;
        } else {
            // Each host named in full, as its hello named it.
            EXPECT_EQ(printed, "HOST       ADDRESS   LAST CONTACT               VERSION\n"
                               "pc02       10.0.0.2  2023-11-14T23:14:20+01:00  6.5\n"
                               "pc01.corp  10.0.0.1  2023-11-14T23:13:20+01:00  7.0.1\n");
        }
    }
    std::filesystem::remove(root() + "/Configuration/ulmaro_client_info.json");
    int32_t exitCode = -1;
    ASSERT_EQ(Ulmaro::Platform::runProgram({program(), "--clients"}, exitCode), 0);
    EXPECT_EQ(exitCode, 1);
}

// The metric names a text of the monitoring files holds: "ulmaro_" and "process_" words.
std::set<std::string> metricNames(const std::string& text) {
    const auto isNameChar = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; };
    std::set<std::string> names;
    for (size_t at = 0; at < text.size();) {
        if (!isNameChar(text[at]) || (at > 0 && (isNameChar(text[at - 1]) || std::isupper(text[at - 1])))) {
            ++at;
            continue;
        }
        size_t end = at;
        while (end < text.size() && isNameChar(text[end])) ++end;
        const std::string word = text.substr(at, end - at);
        if (word.rfind("ulmaro_", 0) == 0 || word.rfind("process_", 0) == 0) names.insert(word);
        at = end;
    }
    return names;
}

// Every query string of a Grafana dashboard: each panel's targets and the variables' queries.
void dashboardQueries(const Json::Value& value, std::string& queries) {
    if (value.isObject()) {
        for (const std::string& name : value.getMemberNames()) {
            const Json::Value& member = value[name];
            if ((name == "expr" || name == "query" || name == "definition") && member.isString()) {
                queries += member.asString() + "\n";
            } else {
                dashboardQueries(member, queries);
            }
        }
    } else if (value.isArray()) {
        for (const Json::Value& item : value) dashboardQueries(item, queries);
    }
}

// A time of 0 means never (a job that has not run, no file stored yet): each
// panel of such a time shows the time itself, "never" for 0, not its distance
// from 1970.
TEST(DashboardTest, EveryPanelOfATimeShowsNeverForZero) {
    Json::Value dashboard;
    ASSERT_TRUE(Ulmaro::JsonText::parse(
        TempDir::read(std::string(ULMARO_SOURCE_DIR) + "/dist/monitoring/dashboard.json"), dashboard, false, 64));
    int panels = 0;
    for (const Json::Value& panel : dashboard["panels"]) {
        std::string queries;
        dashboardQueries(panel["targets"], queries);
        if (queries.find("_timestamp_seconds") == std::string::npos) continue;
        ++panels;
        const std::string title = panel["title"].asString();
        EXPECT_EQ(queries.find("time()"), std::string::npos) << title;
        const Json::Value& defaults = panel["fieldConfig"]["defaults"];
        EXPECT_EQ(defaults["unit"].asString(), "dateTimeFromNow") << title;
        bool never = false;
        for (const Json::Value& mapping : defaults["mappings"]) {
            never = never || (mapping["type"].asString() == "value" && mapping["options"]["0"]["text"].asString() == "never");
        }
        EXPECT_TRUE(never) << title;
    }
    EXPECT_GE(panels, 2);
}

TEST_F(ServerProgramTest, TheAlertsAndTheDashboardNameOnlyMetricsOfTheServersPage) {
    ASSERT_TRUE(laidOut_);
    const std::string monitoring = std::string(ULMARO_SOURCE_DIR) + "/dist/monitoring/";
    std::string rules;
    std::istringstream lines(TempDir::read(monitoring + "alerts.yml"));
    for (std::string line; std::getline(lines, line);) {
        if (line.find("expr:") != std::string::npos) rules += line + "\n";
    }
    Json::Value dashboard;
    ASSERT_TRUE(Ulmaro::JsonText::parse(TempDir::read(monitoring + "dashboard.json"), dashboard, false, 64));
    std::string queries;
    dashboardQueries(dashboard["panels"], queries);
    dashboardQueries(dashboard["templating"], queries);
    std::set<std::string> named = metricNames(rules);
    ASSERT_GE(named.size(), 10u) << rules;
    const std::set<std::string> shown = metricNames(queries);
    ASSERT_GE(shown.size(), 20u) << queries;
    named.insert(shown.begin(), shown.end());

    replaceInConf("127.0.0.1:" + std::to_string(port_ + 1), "127.0.0.1:0");
    auto run = startServing("monitored");
    const std::string marker = ", metrics 127.0.0.1:";
    ASSERT_TRUE(UlmaroTest::eventually([&] { return log().find(marker) != std::string::npos; }, kStartMs)) << log();
    const std::string startLine = linesWith(log(), marker).front();
    const auto metrics = static_cast<uint16_t>(std::stoul(startLine.substr(startLine.find(marker) + marker.size())));
    const std::string page = curl(metrics, "/metrics");
    std::set<std::string> families;
    for (const std::string& line : linesWith(page, "# TYPE ")) {
        families.insert(line.substr(7, line.find(' ', 7) - 7));
    }
    for (const std::string& name : named) {
        std::string family = name;
        for (const char* suffix : {"_bucket", "_sum", "_count"}) {
            if (families.count(family) == 0 && endsWith(family, suffix)) family.resize(family.size() - strlen(suffix));
        }
        EXPECT_EQ(families.count(family), 1u) << name << " is named but not on the page";
    }
    run->signal(SIGTERM);
    EXPECT_EQ(run->waitForExit(kStopMs), std::optional<int32_t>(0)) << run->errorText();

    if (!UlmaroTest::isInstalled("promtool")) {
        GTEST_SKIP() << "promtool is missing (Debian's package prometheus): the page is not checked by it";
    }
    const std::string pageFile = outputs_.write("metrics.txt", page.substr(0, page.rfind('\n') + 1));
    const UlmaroTest::ShellResult pageChecked = UlmaroTest::runShell("promtool check metrics < \"$0\"", pageFile);
    EXPECT_EQ(pageChecked.exitCode, 0) << pageChecked.output;
    EXPECT_EQ(pageChecked.output, "");
}

// The README's service block, run as written: the tree in a place of the
// test's own, systemctl, journalctl and chown standing in, and the account
// made by systemd-sysusers in a root directory of its own.
TEST(ReadmeServiceTest, TheServiceBlockRunsAsWritten) {
    const std::string readme = TempDir::read(std::string(ULMARO_SOURCE_DIR) + "/README.md");
    const size_t section = readme.find("### As a service\n");
    ASSERT_NE(section, std::string::npos);
    std::istringstream lines(readme.substr(section, readme.find("\n### ", section + 1) - section));
    std::vector<std::string> commands;
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("    ", 0) == 0) {
            commands.push_back(line.substr(4));
        } else if (!commands.empty()) {
            break;
        }
    }
    ASSERT_GE(commands.size(), 8u);

    TempDir place;
    const std::string tree = place.file("srv/ulmaro");
    const std::string units = place.file("units");
    const std::string accounts = place.file("root");
    std::filesystem::create_directories(units);
    std::filesystem::create_directories(accounts + "/etc");
    std::string script = "set -eu\ncd '" + std::string(ULMARO_SOURCE_DIR) + "'\n" +
                         "systemctl() { echo \"systemctl $*\" >> '" + place.file("systemctl") + "'; }\n" +
                         "chown() { echo \"chown $*\" >> '" + place.file("chown") + "'; }\n" +
                         "journalctl() { :; }\n" +
                         // The account goes into a root of the test's own; a file named is read where it lies.
                         "systemd-sysusers() { command systemd-sysusers --root='" + accounts + "' \"$PWD/$1\"; }\n";
    for (std::string command : commands) {
        const std::string from = "/srv/ulmaro";
        for (size_t at = command.find(from); at != std::string::npos; at = command.find(from, at + tree.size())) {
            command.replace(at, from.size(), tree);
        }
        script += command + "\n";
        // The unit as -install wrote it, before -remove takes it away.
        if (command.find(" -install") != std::string::npos) script += "cp '" + units + "/UlmaroServer.service' '" + place.path() + "/'\n";
    }
    ScopedEnvironment binary("ULMARO_SERVER_BIN", ULMARO_SERVER_PROGRAM);
    ScopedEnvironment unitDirectory("ULMARO_SYSTEMD_DIR", units);
    // Nothing tells the program where its resources are: it finds its tree's.
    ScopedEnvironment store("ULMARO_REGISTRY", std::nullopt);
    ScopedEnvironment installDir("UlmaroInstallDir", std::nullopt);
    ScopedEnvironment oldInstallDir("InstallDir", std::nullopt);
    ScopedEnvironment confDir("UlmaroConfDir", std::nullopt);
    ScopedEnvironment locks("ULMARO_LOCK_DIR", std::nullopt);
    std::string output;
    int32_t exitCode = -1;
    ASSERT_EQ(Ulmaro::Platform::runProgram({"/bin/bash", "-c", script + " 2>&1"}, exitCode, &output), 0);
    EXPECT_EQ(exitCode, 0) << output << "\n" << script;

    EXPECT_NE(TempDir::read(accounts + "/etc/passwd").find("ulmaro:x:"), std::string::npos) << output;
    EXPECT_NE(output.find(tree + "/Configuration/server.conf: no errors"), std::string::npos) << output;
    EXPECT_EQ(TempDir::read(place.file("systemctl")),
              "systemctl start UlmaroServer\nsystemctl reload UlmaroServer\nsystemctl stop UlmaroServer\n");
    // The ownership the README gives is what -install asked for.
    const std::string chown = TempDir::read(place.file("chown"));
    ASSERT_FALSE(chown.empty());
    EXPECT_NE(output.find("\n    " + chown), std::string::npos) << output << chown;
    const std::string unit = TempDir::read(place.file("UlmaroServer.service"));
    EXPECT_NE(unit.find("ExecStart=\"" + tree + "/bin/ulmaro_server\"\n"), std::string::npos) << unit;
    EXPECT_NE(unit.find("\nUser=ulmaro\nGroup=ulmaro\n"), std::string::npos) << unit;
    // One resource store: the tree's, where the stop file was written.
    EXPECT_NE(unit.find("Environment=\"ULMARO_REGISTRY=" + tree + "/registry\"\n"), std::string::npos) << unit;
    EXPECT_EQ(unit.find("\nStateDirectory="), std::string::npos) << unit;
    EXPECT_EQ(TempDir::read(tree + "/registry/HKEY_LOCAL_MACHINE/SOFTWARE/Ulmaro/Server/signal"), "shutdown\n");
    EXPECT_FALSE(std::filesystem::exists(units + "/UlmaroServer.service"));
}

}  // namespace
