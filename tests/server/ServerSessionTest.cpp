#include <gtest/gtest.h>

#include <sys/socket.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ServedConnection.h"
#include "ServerTestSupport.h"
#include "common/CoreException.h"
#include "common/FileException.h"
#include "common/ProtocolException.h"
#include "common/ServerMetrics.h"
#include "logger/LogCommons.h"
#include "logger/LoggerUnit.h"
#include "logger/ProtocolMessages.h"
#include "network/ConnectionRegistry.h"
#include "network/Listener.h"
#include "network/Protocol.h"
#include "network/ProtocolTestSupport.h"
#include "platform/Clock.h"
#include "platform/FileSystem.h"
#include "platform/PlatformServices.h"
#include "server/ClientInfoStore.h"
#include "server/Core.h"
#include "server/ReceptionSettings.h"
#include "server/ServerSession.h"
#include "server/TransferLog.h"
#include "common/JobInstance.h"
#include "support/InstantClock.h"
#include "support/MemoryFileSystem.h"
#include "support/FaultyFileSystem.h"
#include "support/ProcessProbe.h"
#include "support/SocketPair.h"
#include "support/Thrown.h"

using namespace Ulmaro;
using UlmaroTest::confEntry;
using UlmaroTest::confGroup;
using UlmaroTest::eventually;
using UlmaroTest::FaultyFileSystem;
using UlmaroTest::FileCall;
using UlmaroTest::handleOver;
using UlmaroTest::Peer;
using UlmaroTest::scalarBytes;
using UlmaroTest::ServerSetUp;
using UlmaroTest::ServedConnection;
using UlmaroTest::SocketPair;
using UlmaroTest::stringBytes;
using UlmaroTest::TempDir;

namespace {

constexpr char kPeer[] = "10.0.0.5 (pc01.corp)";

std::string portEntries(uint16_t port, const std::string& type = "NetworkPort") {
    return confGroup("protocol", confGroup("network", confEntry("server-name", "String", "127.0.0.1") +
                                                          confEntry("server-port", type, std::to_string(port))));
}

// The names of the regular files of a directory.
std::set<std::string> filesIn(const std::string& directory) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
        if (entry.is_regular_file()) names.insert(entry.path().filename().string());
    }
    return names;
}

class ServerHandlerTest : public ::testing::Test {
protected:
    ServerHandlerTest() : incoming_(setUp_.directory("incoming")), status_(setUp_.directory("licensestatus")) {
        configure();
    }

    void configure(bool withIncoming = true, const std::string& topLevel = "", bool withBin = true) {
        std::vector<std::pair<std::string, std::string>> directories = {{"licensestatus", status_},
                                                                         {"conf", conf_}};
        if (withBin) directories.emplace_back("bin", bin_);
        if (withIncoming) directories.emplace_back("incoming", incoming_);
        setUp_.configure(directories, "", topLevel);
    }

    // What the core counts into.
    ServerMetrics& metrics() const { return setUp_.core()->metrics(); }

    ServerSetUp setUp_;
    const std::string incoming_;
    const std::string status_;
    const std::string conf_ = setUp_.directory("conf");
    const std::string bin_ = setUp_.directory("bin");
    TempDir outgoing_;
};

// One connection served by the server's table, the test playing the client.
class ServerConversationTest : public ServerHandlerTest {
protected:
    ServerConversationTest() { connect(); }
    ~ServerConversationTest() override { finish(); }

    void connect(SocketPair::Kind kind = SocketPair::Kind::Tcp) {
        finish();
        connection_ = std::make_unique<ServedConnection>(setUp_.core(), kPeer, kind, peerAddress_, peerPort_);
    }
    // Closes the client's end and waits for the server's side to end.
    void finish() {
        if (connection_) connection_->finish();
    }
    void send(const std::string& bytes) { ASSERT_TRUE(SocketPair::writeAll(clientSocket().getSocket(), bytes)); }
    std::string read(size_t count) { return SocketPair::readUpTo(clientSocket().getSocket(), count); }
    std::string readToEnd() { return SocketPair::readToEnd(clientSocket().getSocket()); }
    Protocol& client() { return connection_->client(); }
    SocketHandle& clientSocket() { return connection_->clientSocket(); }
    int32_t endCode() const { return connection_->endCode(); }

    std::unique_ptr<ServedConnection> connection_;
    // Where the connection comes from, as the listener records it (10.0.0.5).
    uint32_t peerAddress_ = 0x0A000005u;
    uint16_t peerPort_ = 53368;
};

TEST(ServerPeerAddressTest, ThePeerTextSplitsIntoAddressAndHost) {
    struct Case {
        const char* peer;
        const char* address;
        const char* host;
    };
    const Case cases[] = {
        {"10.0.0.5 (pc01.corp)", "10.0.0.5", "pc01.corp"},
        {"10.0.0.5", "10.0.0.5", "10.0.0.5"},
        {"10.0.0.5 (pc01", "10.0.0.5", "pc01"},
        {"", "", ""},
        {"(pc02)", "", "pc02"},
    };
    for (const Case& c : cases) {
        std::string host = c.peer;
        EXPECT_EQ(ServerSession::getPeerAddress(host), c.address) << c.peer;
        EXPECT_EQ(host, c.host) << c.peer;
    }
}

// A session whose table a test may look into.
class TableProbe : public ServerSession {
public:
    using ServerSession::findHandler;
    using ServerSession::ServerSession;
};

TEST_F(ServerHandlerTest, TheTableHoldsTheServerRequestsAndEveryDataTag) {
    SocketPair pair;
    const std::unique_ptr<SocketHandle> socket(handleOver(pair.releaseFirst()));
    Protocol protocol(socket.get());
    const TableProbe probe(setUp_.core(), protocol);
    for (const char* tag : {"STATUS_CHECK_", "PING_REQ_____", "HEL_WLD2_REQ_", "HEL_WLD3_REQ_", "PULL_BEG_REQ_",
                            "FL_TR_BEG_REQ", "FL_TR_BG2_REQ", "FL_CL_LG_BREQ", "FL_CL_LG_EREQ", "FL_TR_END_REQ",
                            "FL_TY_LIC_STS", "FL_TY_PRD_INF", "FL_TY_SAR____", "TL_TY_ACCWRAP", "FL_TY_IDLE___",
                            "FL_TY_LICPOLL", "FL_TY_STANDAR", "CMD_LO_DA_REQ", "CMD_GENMP_REQ", "CMD_CRGET_REQ",
                            "CMD_ST_NR_REQ", "CMD_VRGET_REQ", "CMD_DAGET_REQ", "CMD_HUP_D_REQ", "CMD_RST_D_REQ"}) {
        EXPECT_NE(probe.findHandler(tag), nullptr) << tag;
    }
    // Unknown tags end the connection: there is no fallback.
    EXPECT_EQ(probe.findHandler(kDefaultHandlerKey), nullptr);
    // Only the requests that change what runs are for the control list.
    for (const char* tag : {"CMD_ST_NR_REQ", "CMD_HUP_D_REQ", "CMD_RST_D_REQ", "CMD_LO_DA_REQ", "CMD_GENMP_REQ"}) {
        EXPECT_TRUE(probe.findHandler(tag)->control) << tag;
    }
    EXPECT_FALSE(probe.findHandler("PING_REQ_____")->control);
    EXPECT_FALSE(probe.findHandler("FL_TY_SAR____")->control);
}

TEST_F(ServerHandlerTest, TheClientInfoWriterWritesIntoTheConfigurationDirectory) {
    // Its minute passes at once.
    UlmaroTest::InstantClock clock;
    SmartPointer<ThreadInstance> writer =
        ClientInfoStore::startWriter(setUp_.core()->clientInfoStore(), [this] { return conf_; });
    ASSERT_FALSE(writer.isNull());
    EXPECT_TRUE(eventually([this] { return std::filesystem::exists(conf_ + ClientInfoStore::kFileName); }));
    clock.setInstant(false);
    writer->stop(false, -1, 2000);
    EXPECT_EQ(writer->getStatus(), JobInstance::STATUS_STOPPED);
}

// A core of its own over a tree of its own, its listener serving its
// sessions on a port of its own; the batch senders upload to it.
class ServingCore {
public:
    ServingCore() : incoming_(setUp_.directory("incoming")), licenseStatus_(setUp_.directory("licensestatus")) {}
    // On the services given, storing into directories of their file system.
    ServingCore(Platform::PlatformServices services, std::string incoming, std::string licenseStatus)
        : setUp_(services), incoming_(std::move(incoming)), licenseStatus_(std::move(licenseStatus)) {}
    ~ServingCore() {
        if (!thread_.isNull()) {
            thread_->stop(false, -1, 2000);
            thread_.release();
        }
        const std::shared_ptr<Listener> listener = setUp_.core()->listener();
        if (!listener) return;
        listener->close();
        listener->stopConnections(2000);
        eventually([&listener] {
            listener->connections().collectEnded();
            return listener->connections().threadCount() == 0;
        });
    }
    ServingCore(const ServingCore&) = delete;
    ServingCore& operator=(const ServingCore&) = delete;

    // Another test may take the port between its choice and the listener's
    // bind: the listener is then started again on another port.
    bool start() {
        UlmaroTest::makeServerListener(setUp_.core());
        const std::shared_ptr<Listener> listener = setUp_.core()->listener();
        for (int attempt = 0; attempt < 3; ++attempt) {
            const uint16_t port = UlmaroTest::unusedLoopbackPort();
            setUp_.configure({{"incoming", incoming_},
                              {"licensestatus", licenseStatus_},
                              {"conf", setUp_.directory("conf")},
                              {"bin", setUp_.directory("bin")}},
                             "", portEntries(port));
            thread_ = listener->start(Platform::Ipv4Address{0, port});
            eventually(
                [this, &listener, port] {
                    return listener->port() == port || thread_->getStatus() != JobInstance::STATUS_RUNNING;
                },
                60000);
            if (listener->port() == port) {
                port_ = port;
                return true;
            }
            thread_->stop(false, -1, 2000);
        }
        return false;
    }

    // This server, for the batch senders; they log where the core does.
    Protocol::Upstream upstream() const { return {setUp_.protocolLog(), "127.0.0.1", port_}; }
    const std::string& incoming() const { return incoming_; }
    const std::shared_ptr<Core>& core() const { return setUp_.core(); }

private:
    ServerSetUp setUp_;
    const std::string incoming_;
    const std::string licenseStatus_;
    uint16_t port_ = 0;
    SmartPointer<ThreadInstance> thread_;
};

class ServerUploadTest : public ::testing::Test {
protected:
    Protocol::Upstream upstream() const { return server_.upstream(); }

    ServingCore server_;
    const std::string& incoming_ = server_.incoming();
    TempDir outgoing_;
};

TEST_F(ServerUploadTest, BothVersionsUploadThroughTheBracketsIntoIncoming) {
    ASSERT_TRUE(server_.start());
    std::set<std::string> contents;
    for (int32_t version : {1, 2}) {
        std::vector<std::string> paths;
        for (int i = 0; i < 2; ++i) {
            const std::string content = "v" + std::to_string(version) + " file " + std::to_string(i) +
                                        std::string(static_cast<size_t>(1000 * i), static_cast<char>(i));
            contents.insert(content);
            paths.push_back(outgoing_.write("up" + std::to_string(version) + std::to_string(i), content));
        }
        const int32_t result = version == 1 ? Protocol::sendFiles(upstream(), paths, "FL_TY_SAR____", true)
                                            : Protocol::sendFilesV2(upstream(), paths, "FL_TY_LICPOL2", true);
        EXPECT_EQ(result, Protocol::BATCH_SENT) << version;
        for (const std::string& path : paths) EXPECT_FALSE(std::filesystem::exists(path)) << path;
    }
    std::set<std::string> received;
    for (const std::string& name : filesIn(incoming_)) {
        EXPECT_TRUE(name.rfind("data-", 0) == 0 || name.rfind("archiver-", 0) == 0) << name;
        EXPECT_EQ(name.substr(name.size() - 3), ".in") << name;
        received.insert(TempDir::read(incoming_ + name));
    }
    EXPECT_EQ(received, contents);
}

TEST_F(ServerUploadTest, ConcurrentUploadsNeverCollide) {
    ASSERT_TRUE(server_.start());
    constexpr int kClients = 4;
    constexpr int kFiles = 5;
    std::vector<std::vector<std::string>> paths(kClients);
    std::set<std::string> contents;
    for (int c = 0; c < kClients; ++c) {
        for (int f = 0; f < kFiles; ++f) {
            const std::string content = "client " + std::to_string(c) + " file " + std::to_string(f);
            contents.insert(content);
            paths[c].push_back(outgoing_.write("c" + std::to_string(c) + "f" + std::to_string(f), content));
        }
    }
    std::vector<int32_t> results(kClients, -1);
    {
        std::vector<std::thread> clients;
        for (int c = 0; c < kClients; ++c) {
            clients.emplace_back([&, c] { results[c] = Protocol::sendFilesV2(upstream(), paths[c], "FL_TY_W2K_PRC", false); });
        }
        for (std::thread& t : clients) t.join();
    }
    for (int32_t result : results) EXPECT_EQ(result, Protocol::BATCH_SENT);
    std::set<std::string> received;
    const std::set<std::string> names = filesIn(incoming_);
    EXPECT_EQ(names.size(), static_cast<size_t>(kClients * kFiles));
    for (const std::string& name : names) received.insert(TempDir::read(incoming_ + name));
    EXPECT_EQ(received, contents);
}

// Two files to the first core and one to the second, sent at once; the
// contents say where each belongs.
void sendToBoth(const ServingCore& first, const ServingCore& second) {
    TempDir outgoing;
    const std::vector<std::string> toFirst = {outgoing.write("a", "for the first"), outgoing.write("b", "first again")};
    const std::vector<std::string> toSecond = {outgoing.write("c", "for the second")};
    int32_t firstResult = -1;
    int32_t secondResult = -1;
    {
        std::thread other([&] { secondResult = Protocol::sendFilesV2(second.upstream(), toSecond, "FL_TY_SAR____", false); });
        firstResult = Protocol::sendFilesV2(first.upstream(), toFirst, "FL_TY_SAR____", false);
        other.join();
    }
    EXPECT_EQ(firstResult, Protocol::BATCH_SENT);
    EXPECT_EQ(secondResult, Protocol::BATCH_SENT);
}

// Nothing of a core is process-wide: two of them serve in one process at
// once, each on its port, storing into its own tree.
TEST(TwoCoresTest, EachStoresIntoItsOwnTree) {
    ServingCore first;
    ServingCore second;
    ASSERT_TRUE(first.start());
    ASSERT_TRUE(second.start());
    ASSERT_NE(first.core()->listener()->port(), second.core()->listener()->port());
    sendToBoth(first, second);
    const auto contentsOf = [](const std::string& directory) {
        std::set<std::string> contents;
        for (const std::string& name : filesIn(directory)) contents.insert(TempDir::read(directory + name));
        return contents;
    };
    EXPECT_EQ(contentsOf(first.incoming()), (std::set<std::string>{"for the first", "first again"}));
    EXPECT_EQ(contentsOf(second.incoming()), (std::set<std::string>{"for the second"}));
    // Each core's page counts its own files alone.
    const struct {
        const ServingCore& core;
        const char* files;
        const char* bytes;
    } pages[] = {{first, "2", "24"}, {second, "1", "14"}};
    for (const auto& page : pages) {
        const std::string text = page.core.core()->metricsEndpoint().reply("GET", "/metrics").body;
        EXPECT_NE(text.find(std::string("\nulmaro_files_received_total{kind=\"data\"} ") + page.files + "\n"),
                  std::string::npos)
            << text;
        EXPECT_NE(text.find(std::string("\nulmaro_bytes_received_total ") + page.bytes + "\n"), std::string::npos);
        EXPECT_NE(text.find("\nulmaro_connections_accepted_total 1\n"), std::string::npos);
    }
}

// Two cores in one process, each handed a file system of its own: the same
// incoming path holds on each the files sent to that core alone, every
// step of their storing done there (the process's file system has no such
// directory).
TEST(TwoCoresTest, EachStoresOnItsOwnFileSystem) {
    UlmaroTest::MemoryFileSystem firstDisk;
    UlmaroTest::MemoryFileSystem secondDisk;
    for (UlmaroTest::MemoryFileSystem* disk : {&firstDisk, &secondDisk}) {
        disk->makeDirectories("/ulmaro-memory/incoming");
        disk->makeDirectories("/ulmaro-memory/licensestatus");
    }
    const std::string incoming = "/ulmaro-memory/incoming/";
    const std::string licenseStatus = "/ulmaro-memory/licensestatus/";
    ServingCore first(Platform::PlatformServices().withFileSystem(firstDisk), incoming, licenseStatus);
    ServingCore second(Platform::PlatformServices().withFileSystem(secondDisk), incoming, licenseStatus);
    ASSERT_TRUE(first.start());
    ASSERT_TRUE(second.start());
    sendToBoth(first, second);
    const auto contentsOf = [&incoming](UlmaroTest::MemoryFileSystem& disk) {
        std::set<std::string> contents;
        for (const std::string& name : disk.namesIn(incoming)) {
            std::string content;
            EXPECT_TRUE(disk.readFile(incoming + name, content)) << name;
            contents.insert(name.substr(name.size() - 3) + ":" + content);
        }
        return contents;
    };
    EXPECT_EQ(contentsOf(firstDisk), (std::set<std::string>{".in:for the first", ".in:first again"}));
    EXPECT_EQ(contentsOf(secondDisk), (std::set<std::string>{".in:for the second"}));
    Platform::FileStatus status;
    EXPECT_EQ(Platform::currentFileSystem().pathStatus(incoming, true, status), ENOENT);
}

// What a core does with a file beside storing it (the backup copy, the
// filing of a licence status under its product, the removal of working
// files a crash left) is done on the core's own file system too: each disk
// ends with its own files filed, and nothing of the other's.
TEST(TwoCoresTest, EachKeepsFilesAndRemovesWorkingFilesOnItsOwnFileSystem) {
    const std::string root = "/ulmaro-memory/";
    UlmaroTest::MemoryFileSystem disks[2];
    std::vector<std::unique_ptr<ServerSetUp>> cores;
    for (int i = 0; i < 2; ++i) {
        UlmaroTest::MemoryFileSystem& disk = disks[i];
        for (const char* directory : {"incoming", "licensestatus", "save"}) disk.makeDirectories(root + directory);
        const std::string own = std::to_string(i);
        ASSERT_TRUE(disk.writeFile(root + "incoming/data-1-2-3.in", "stored on " + own));
        ASSERT_TRUE(disk.writeFile(root + "incoming/data-1-2-4.in.tmp", "left by a crash"));
        ASSERT_TRUE(disk.writeFile(root + "licensestatus/status-1-2-5.ls", "product=p" + own + "\ntime=7\nend_header\n"));
        cores.push_back(std::make_unique<ServerSetUp>(Platform::PlatformServices().withFileSystem(disk)));
        cores.back()->configure({{"incoming", root + "incoming/"},
                                 {"licensestatus", root + "licensestatus/"},
                                 {"incoming_save", root + "save/"}},
                                "", confGroup("protocol", confEntry("save_incoming", "Bool", "true")));
    }
    for (const std::unique_ptr<ServerSetUp>& core : cores) {
        core->uploadStore()->keepBackup(root + "incoming/data-1-2-3.in");
        EXPECT_TRUE(core->reception().moveLicenseStatusFile(root + "licensestatus/status-1-2-5.ls"));
        EXPECT_EQ(core->reception().removeStaleWorkingFiles(root + "incoming/", root + "licensestatus/"), 1);
        EXPECT_EQ(core->warnings(ProtocolMessages::BACKUP_FAILED), 0);
    }
    for (int i = 0; i < 2; ++i) {
        UlmaroTest::MemoryFileSystem& disk = disks[i];
        const std::string own = std::to_string(i);
        std::string content;
        EXPECT_TRUE(disk.readFile(root + "save/data-1-2-3.in", content)) << i;
        EXPECT_EQ(content, "stored on " + own);
        EXPECT_EQ(disk.namesIn(root + "licensestatus"), std::vector<std::string>{"p" + own});
        EXPECT_EQ(disk.namesIn(root + "licensestatus/p" + own), std::vector<std::string>{"7"});
        EXPECT_EQ(disk.namesIn(root + "incoming"), std::vector<std::string>{"data-1-2-3.in"});
    }
    Platform::FileStatus status;
    EXPECT_EQ(Platform::currentFileSystem().pathStatus(root, true, status), ENOENT);
}

// Each core writes the client-info file of its own hosts on its own disk,
// and a store on that disk reads back those hosts alone.
TEST(TwoCoresTest, EachWritesAndReadsTheClientInfoFileOnItsOwnFileSystem) {
    const std::string conf = "/ulmaro-memory/conf/";
    UlmaroTest::MemoryFileSystem disks[2];
    std::vector<std::unique_ptr<ServerSetUp>> cores;
    for (int i = 0; i < 2; ++i) {
        disks[i].makeDirectories(conf);
        cores.push_back(std::make_unique<ServerSetUp>(Platform::PlatformServices().withFileSystem(disks[i])));
        const std::string host = "pc0" + std::to_string(i);
        ASSERT_TRUE(cores.back()->core()->clientInfo().addClientInfo(host, "10.0.0.1",
                                                                     R"({"hostname":")" + host + R"("})"));
        ASSERT_EQ(cores.back()->core()->clientInfo().writeFile(conf), 0);
    }
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(disks[i].namesIn(conf), std::vector<std::string>{ClientInfoStore::kFileName}) << i;
        ClientInfoStore reread(nullptr, Platform::PlatformServices().withFileSystem(disks[i]));
        ASSERT_TRUE(reread.parseClientInfoJson(conf + ClientInfoStore::kFileName)) << i;
        std::vector<std::string> hosts;
        for (const auto& [key, record] : reread.records()) hosts.push_back(key);
        EXPECT_EQ(hosts, std::vector<std::string>{"pc0" + std::to_string(i)});
    }
    Platform::FileStatus status;
    EXPECT_EQ(Platform::currentFileSystem().pathStatus(conf, true, status), ENOENT);
}

TEST_F(ServerConversationTest, AVersionTwoFileOutsideAnyBracketAndTopLevelLogEndGoOn) {
    const std::string path = outgoing_.write("plain", std::string(70000, 'p'));
    client().sendType("FL_TY_UPTIME_");
    EXPECT_EQ(client().receiveType(), "FL_GO_ON_____");
    EXPECT_TRUE(client().sendFileV2(path));
    EXPECT_EQ(client().receiveType(), "FL_ACKNOWLEDZ");
    client().sendType("FL_CL_LG_EREQ");
    EXPECT_EQ(client().receiveType(), "FL_CL_LG_EACK");
    client().sendType("HEL_WLD2_REQ_");
    EXPECT_EQ(client().receiveType(), "HEL_WLD2_ACK_");
    EXPECT_EQ(readToEnd(), "");
    finish();
    const std::set<std::string> names = filesIn(incoming_);
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(TempDir::read(incoming_ + *names.begin()), std::string(70000, 'p'));
    EXPECT_EQ(endCode(), -1);
}

// The values of every NOTICE of the protocol side with that number, in order:
// by default those of the classic line of a stored file.
std::vector<std::vector<std::string>> storedNotices(const UlmaroTest::LogCapture& log,
                                                    int32_t number = ProtocolMessages::STORED) {
    std::vector<std::vector<std::string>> out;
    for (const auto& message : log.coded()) {
        if (message.severity == LogCommons::NOTICE && message.moduleId == 3 && message.number == number) {
            out.push_back(message.parameters);
        }
    }
    return out;
}

bool isDigits(const std::string& text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

TEST_F(ServerConversationTest, EachStoredFileIsLoggedOnceAndCounted) {
    using Kind = ServerMetrics::FileKind;
    const uint64_t data = metrics().filesReceived(Kind::Data).value();
    const uint64_t archiver = metrics().filesReceived(Kind::Archiver).value();
    const uint64_t product = metrics().filesReceived(Kind::Product).value();
    const uint64_t bytes = metrics().bytesReceived().value();
    const int64_t started = Platform::currentClock().realtimeSeconds();
    const std::string small = outgoing_.write("small", "12345");
    const std::string large = outgoing_.write("large", std::string(70000, 'l'));
    // Outside a bracket in version 2, then version 1 inside one.
    for (const auto& [tag, path] : {std::pair{"FL_TY_SAR____", small}, std::pair{"FL_TY_LICPOL2", large}}) {
        client().sendType(tag);
        EXPECT_EQ(client().receiveType(), "FL_GO_ON_____");
        EXPECT_TRUE(client().sendFileV2(path));
        EXPECT_EQ(client().receiveType(), "FL_ACKNOWLEDZ");
    }
    client().sendType("FL_TR_BEG_REQ");
    EXPECT_EQ(client().receiveType(), "FL_TR_BEG_ACK");
    client().sendType("FL_TY_PRD_INF");
    EXPECT_EQ(client().receiveType(), "FL_GO_ON_____");
    EXPECT_TRUE(client().sendFile(small));
    EXPECT_EQ(client().receiveType(), "FL_ACKNOWLEDZ");
    client().sendType("FL_TR_END_REQ");
    EXPECT_EQ(client().receiveType(), "FL_TR_END_ACK");
    finish();

    const auto notices = storedNotices(setUp_.log());
    ASSERT_EQ(notices.size(), 3u);
    const struct {
        const char* tag;
        const char* prefix;
        const char* bytes;
        const char* version;
    } expected[] = {{"FL_TY_SAR____", "data-", "5", "2"},
                    {"FL_TY_LICPOL2", "archiver-", "70000", "2"},
                    {"FL_TY_PRD_INF", "product-", "5", "1"}};
    for (size_t i = 0; i < notices.size(); ++i) {
        const std::vector<std::string>& values = notices[i];
        ASSERT_EQ(values.size(), 6u);
        EXPECT_EQ(values[0], "10.0.0.5") << "the peer's address";
        EXPECT_EQ(values[1], expected[i].tag);
        EXPECT_EQ(values[2].rfind(incoming_ + expected[i].prefix, 0), 0u) << values[2];
        EXPECT_TRUE(std::filesystem::is_regular_file(values[2])) << values[2];
        EXPECT_EQ(values[3], expected[i].bytes);
        EXPECT_TRUE(isDigits(values[4])) << values[4];
        EXPECT_EQ(values[5], expected[i].version);
    }
    EXPECT_EQ(metrics().filesReceived(Kind::Data).value(), data + 1);
    EXPECT_EQ(metrics().filesReceived(Kind::Archiver).value(), archiver + 1);
    EXPECT_EQ(metrics().filesReceived(Kind::Product).value(), product + 1);
    EXPECT_EQ(metrics().bytesReceived().value(), bytes + 70010);
    EXPECT_GE(metrics().lastStoredSeconds().value(), started);
    EXPECT_LE(metrics().lastStoredSeconds().value(), Platform::currentClock().realtimeSeconds());
}

TEST_F(ServerConversationTest, TheTransferLogCanBeSwitchedOffAndTheFilesStillCount) {
    configure(true, confGroup("log", confEntry("transfers", "Bool", "false")));
    for (const int32_t format : {LogCommons::FORMAT_CLASSIC, LogCommons::FORMAT_LINE}) {
        LoggerUnit::setLineFormat(format);
        connect();
        const uint64_t data = metrics().filesReceived(ServerMetrics::FileKind::Data).value();
        const uint64_t refused = metrics().filesRefused(ServerMetrics::Refusal::NoSpace).value();
        client().sendType("FL_TY_SAR____");
        EXPECT_EQ(client().receiveType(), "FL_GO_ON_____");
        EXPECT_TRUE(client().sendFileV2(outgoing_.write("quiet", "quiet")));
        EXPECT_EQ(client().receiveType(), "FL_ACKNOWLEDZ");
        {
            FaultyFileSystem fs;
            fs.setFreeSpace(0, "incoming");
            client().sendType("FL_TY_SAR____");
            EXPECT_EQ(client().receiveType(), "FL_DO_NOT_SND");
        }
        finish();
        for (const int32_t number :
             {ProtocolMessages::STORED, ProtocolMessages::STORED_FIELDS, ProtocolMessages::REFUSED_FIELDS}) {
            EXPECT_TRUE(storedNotices(setUp_.log(), number).empty()) << format << " " << number;
        }
        EXPECT_EQ(metrics().filesReceived(ServerMetrics::FileKind::Data).value(), data + 1);
        EXPECT_EQ(metrics().filesRefused(ServerMetrics::Refusal::NoSpace).value(), refused + 1);
    }
}

TEST_F(ServerConversationTest, InTheLineFormatEveryStoredOrRefusedFileHasOneTransferLine) {
    LoggerUnit::setLineFormat(LogCommons::FORMAT_LINE);
    client().sendType("FL_TY_SAR____");
    EXPECT_EQ(client().receiveType(), "FL_GO_ON_____");
    EXPECT_TRUE(client().sendFileV2(outgoing_.write("small", "12345")));
    EXPECT_EQ(client().receiveType(), "FL_ACKNOWLEDZ");
    {
        FaultyFileSystem fs;
        fs.setFreeSpace(ReceptionSettings::kDefaultMinFreeSpace, "incoming");
        client().sendType("FL_TY_LICPOL2");
        EXPECT_EQ(client().receiveType(), "FL_DO_NOT_SND");
    }
    finish();
    EXPECT_TRUE(storedNotices(setUp_.log()).empty()) << "no classic line besides";
    const auto stored = storedNotices(setUp_.log(), ProtocolMessages::STORED_FIELDS);
    ASSERT_EQ(stored.size(), 1u);
    const std::set<std::string> names = filesIn(incoming_);
    ASSERT_EQ(names.size(), 1u);
    ASSERT_EQ(stored[0].size(), 9u);
    // No hello on this conversation: no host.
    EXPECT_EQ(std::vector<std::string>(stored[0].begin(), stored[0].begin() + 5),
              (std::vector<std::string>{"10.0.0.5:53368", "", "FL_TY_SAR____", *names.begin(), "5"}));
    EXPECT_TRUE(isDigits(stored[0][5])) << stored[0][5];
    // Version 2, over plain TCP without a certificate.
    EXPECT_EQ(std::vector<std::string>(stored[0].begin() + 6, stored[0].end()), (std::vector<std::string>{"2", "0", ""}));
    EXPECT_EQ(storedNotices(setUp_.log(), ProtocolMessages::REFUSED_FIELDS),
              (std::vector<std::vector<std::string>>{{"10.0.0.5:53368", "", "FL_TY_LICPOL2", "no_space", "0", ""}}));
}

// Each way a file is refused names its reason, in the line and the count.
TEST_F(ServerConversationTest, ARefusedFileNamesItsReason) {
    LoggerUnit::setLineFormat(LogCommons::FORMAT_JSON);
    const std::string badSum = stringBytes("1");
    const std::string content = scalarBytes(5) + "abcde";
    uint64_t sum = 0;
    ASSERT_TRUE(Protocol::getCheckSum(outgoing_.write("abcde", "abcde"), sum));
    const std::string goodSum = stringBytes(std::to_string(sum));
    struct Case {
        std::function<void(FaultyFileSystem&)> arrange;
        std::string sent;
        std::string answered;
        ServerMetrics::Refusal reason;
    };
    const Case cases[] = {
        {[](FaultyFileSystem& fs) { fs.setFreeSpace(ReceptionSettings::kDefaultMinFreeSpace + 1024, "incoming"); },
         badSum + scalarBytes(2048) + std::string(100, 'x'),
         "FL_GO_ON_____" + stringBytes("OK") + stringBytes("ERROR") + "FL_FAILED____", ServerMetrics::Refusal::NoSpace},
        {[](FaultyFileSystem&) {}, badSum + content + content + content,
         "FL_GO_ON_____" + stringBytes("OK") + stringBytes("RESEND") + stringBytes("RESEND") + stringBytes("ERROR") +
             "FL_FAILED____",
         ServerMetrics::Refusal::Checksum},
        {[](FaultyFileSystem& fs) { fs.fail(FileCall::Write, EIO, "incoming"); }, goodSum + content,
         "FL_GO_ON_____" + stringBytes("OK") + stringBytes("ERROR") + "FL_FAILED____", ServerMetrics::Refusal::Failed},
        {[](FaultyFileSystem& fs) { fs.setFreeSpace(0, "incoming"); }, "FL_TR_END_REQ",
         "FL_DO_NOT_SND" "FL_TR_END_ACK", ServerMetrics::Refusal::NoSpace},
    };
    for (const Case& c : cases) {
        const std::string reason = ServerMetrics::reasonText(c.reason);
        // A local pair: the closing server leaves unread bytes, which over TCP would reset the replies away.
        connect(SocketPair::Kind::Local);
        setUp_.log().clear();
        const uint64_t counted = metrics().filesRefused(c.reason).value();
        {
            FaultyFileSystem fs;
            c.arrange(fs);
            send("FL_TY_SAR____" + c.sent);
            EXPECT_EQ(readToEnd(), c.answered) << reason;
            finish();
        }
        EXPECT_EQ(storedNotices(setUp_.log(), ProtocolMessages::REFUSED_FIELDS),
                  (std::vector<std::vector<std::string>>{{"10.0.0.5:53368", "", "FL_TY_SAR____", reason, "0", ""}}));
        EXPECT_EQ(metrics().filesRefused(c.reason).value(), counted + 1) << reason;
        EXPECT_TRUE(filesIn(incoming_).empty()) << reason;
    }
    // Without a directory to take the file: refused, but not for want of space.
    configure(false);
    connect();
    setUp_.log().clear();
    const uint64_t failed = metrics().filesRefused(ServerMetrics::Refusal::Failed).value();
    send("FL_TY_SAR____FL_TR_END_REQ");
    EXPECT_EQ(readToEnd(), "FL_DO_NOT_SND" "FL_TR_END_ACK");
    finish();
    EXPECT_EQ(storedNotices(setUp_.log(), ProtocolMessages::REFUSED_FIELDS),
              (std::vector<std::vector<std::string>>{{"10.0.0.5:53368", "", "FL_TY_SAR____", "failed", "0", ""}}));
    EXPECT_EQ(metrics().filesRefused(ServerMetrics::Refusal::Failed).value(), failed + 1);

    // The transfer memory of all uploads spent: refused for the budget.
    configure();
    UploadAccounts& accounts = setUp_.uploadStore()->accounts();
    ASSERT_TRUE(accounts.holdMemory(UploadSettings::kDefaultTransferMemory, UploadSettings::kDefaultTransferMemory));
    connect();
    setUp_.log().clear();
    const uint64_t overBudget = metrics().filesRefused(ServerMetrics::Refusal::Budget).value();
    send("FL_TY_SAR____FL_TR_END_REQ");
    EXPECT_EQ(readToEnd(), "FL_DO_NOT_SND" "FL_TR_END_ACK");
    finish();
    accounts.releaseMemory(UploadSettings::kDefaultTransferMemory);
    EXPECT_EQ(storedNotices(setUp_.log(), ProtocolMessages::REFUSED_FIELDS),
              (std::vector<std::vector<std::string>>{{"10.0.0.5:53368", "", "FL_TY_SAR____", "budget", "0", ""}}));
    EXPECT_EQ(metrics().filesRefused(ServerMetrics::Refusal::Budget).value(), overBudget + 1);
}

// A hello ends its conversation, so the handlers are called here one after
// the other on one conversation, as a connection would run them.
TEST_F(ServerHandlerTest, TheHostOfAHelloNamesTheTransfersOfItsConversation) {
    LoggerUnit::setLineFormat(LogCommons::FORMAT_LINE);
    SocketPair pair;
    const std::unique_ptr<SocketHandle> serverSocket(handleOver(pair.releaseFirst(), kPeer, setUp_.protocolLog()));
    serverSocket->setAddress(Platform::Ipv4Address{0x0A000005u, 40001});
    const std::unique_ptr<SocketHandle> clientSocket(handleOver(pair.releaseSecond(), "server"));
    Protocol server(serverSocket.get());
    Protocol client(clientSocket.get());
    ServerSession session(setUp_.core(), server);
    const TransferLog transfers(setUp_.protocolLog(), true, metrics());
    const std::string longName(300, 'h');
    struct Case {
        std::string hello;
        std::string host;
    };
    const Case cases[] = {
        {R"({"hostname":"pc 01\n\"x\" reason=budget","os":"Linux"})", "pc 01\n\"x\" reason=budget"},
        // Bounded: a hello may be large, a line stays short.
        {R"({"hostname":")" + longName + R"("})", longName.substr(0, TransferLog::kMaxHostBytes)},
        // A hello without a usable name keeps the one before.
        {"not JSON", longName.substr(0, TransferLog::kMaxHostBytes)},
    };
    for (const Case& c : cases) {
        client.sendString(c.hello);
        EXPECT_FALSE(session.handleHello3("HEL_WLD3_REQ_"));
        EXPECT_EQ(client.receiveType(), "HEL_WLD3_ACK_");
        EXPECT_EQ(session.transferPeer().host, c.host);
        transfers.stored(session.transferPeer(), "FL_TY_SAR____", "/srv/in/data-1.in", 5, 3, 2);
        const auto lines = storedNotices(setUp_.log(), ProtocolMessages::STORED_FIELDS);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), (std::vector<std::string>{"10.0.0.5:40001", c.host, "FL_TY_SAR____", "data-1.in",
                                                          "5", "3", "2", "0", ""}));
    }
}

// Hellos come on connections of their own: the transfer lines of a later
// connection name the host whose hello came from its address, unless none
// or several did.
TEST_F(ServerConversationTest, TransfersNameTheHostWhoseHelloCameFromTheAddress) {
    LoggerUnit::setLineFormat(LogCommons::FORMAT_LINE);
    const std::string small = outgoing_.write("small", "12345");
    struct Case {
        std::string hello;
        uint32_t from;
        std::string host;
    };
    const Case cases[] = {
        {"", 0, ""},
        {"pc01.corp", 0x0A000005u, "pc01.corp"},
        // Another address's hello changes nothing here.
        {"pc09.corp", 0x0A000009u, "pc01.corp"},
        // Two hosts behind one address: neither is named.
        {"pc02.corp", 0x0A000005u, ""},
    };
    for (const Case& c : cases) {
        if (!c.hello.empty()) {
            peerAddress_ = c.from;
            connect();
            send("HEL_WLD3_REQ_" + stringBytes(R"({"hostname":")" + c.hello + R"("})"));
            EXPECT_EQ(readToEnd(), "HEL_WLD3_ACK_");
            finish();
        }
        peerAddress_ = 0x0A000005u;
        connect();
        setUp_.log().clear();
        client().sendType("FL_TY_SAR____");
        EXPECT_EQ(client().receiveType(), "FL_GO_ON_____");
        EXPECT_TRUE(client().sendFileV2(small));
        EXPECT_EQ(client().receiveType(), "FL_ACKNOWLEDZ");
        {
            FaultyFileSystem fs;
            fs.setFreeSpace(0, "incoming");
            client().sendType("FL_TY_SAR____");
            EXPECT_EQ(client().receiveType(), "FL_DO_NOT_SND");
        }
        finish();
        const auto stored = storedNotices(setUp_.log(), ProtocolMessages::STORED_FIELDS);
        ASSERT_EQ(stored.size(), 1u) << c.hello;
        EXPECT_EQ(stored[0][1], c.host) << c.hello;
        EXPECT_EQ(storedNotices(setUp_.log(), ProtocolMessages::REFUSED_FIELDS),
                  (std::vector<std::vector<std::string>>{{"10.0.0.5:53368", c.host, "FL_TY_SAR____", "no_space", "0", ""}}))
            << c.hello;
    }
}

TEST_F(ServerConversationTest, TransferEndAtTheTopLevelIsAnsweredAndCloses) {
    send("FL_TR_END_REQ");
    EXPECT_EQ(readToEnd(), "FL_TR_END_ACK");
}

TEST_F(ServerConversationTest, TheStatusCheckIsNotAnsweredAndMarksTheListenerAlive) {
    setUp_.core()->clearListenerAlive();
    send("STATUS_CHECK_");
    EXPECT_EQ(readToEnd(), "");
    finish();
    EXPECT_TRUE(setUp_.core()->isListenerAlive());
}

TEST_F(ServerConversationTest, AHelloStoresTheHostWithThePeerAddress) {
    send("HEL_WLD3_REQ_" + stringBytes(R"({"hostname":"HelloTestHost.corp","os":"Linux"})"));
    EXPECT_EQ(readToEnd(), "HEL_WLD3_ACK_");
    finish();
    const auto records = setUp_.core()->clientInfo().records();
    const auto record = records.find("hellotesthost");
    ASSERT_NE(record, records.end());
    EXPECT_EQ(record->second.peerAddress, "10.0.0.5");
    EXPECT_EQ(record->second.peerHost, "pc01.corp");
    EXPECT_EQ(record->second.os, "Linux");
}

TEST_F(ServerConversationTest, APullWithoutDistFilesEndsAtOnce) {
    send("PULL_BEG_REQ_");
    EXPECT_EQ(read(13), "PULL_BEG_ACK_");
    send("PULL_REP_REQ_");
    EXPECT_EQ(readToEnd(), "PULL_REP_END_");
}

// The control requests, each from outside "protocol.network.control-allow",
// also inside a transfer bracket: no answer, nothing done, connection closed.
TEST_F(ServerConversationTest, AControlRequestFromOutsideTheControlListIsClosedUnansweredAndChangesNothing) {
    struct Case {
        std::string bytes;
        const char* tag;
        const char* answered;
    };
    const std::vector<Case> cases = {
        {"CMD_RST_D_REQ", "CMD_RST_D_REQ", ""},
        {"CMD_HUP_D_REQ", "CMD_HUP_D_REQ", ""},
        {"CMD_ST_NR_REQ" + scalarBytes(0), "CMD_ST_NR_REQ", ""},
        {"CMD_LO_DA_REQ", "CMD_LO_DA_REQ", ""},
        {"CMD_GENMP_REQ", "CMD_GENMP_REQ", ""},
        {"FL_TR_BG2_REQFL_CL_LG_BREQCMD_RST_D_REQ", "CMD_RST_D_REQ", "FL_TR_BG2_ACKFL_CL_LG_BACK"},
    };
    const std::string marker = setUp_.tree().file("ran");
    for (const char* batch : {"do_load.bat", "generate_classvar_mapping.bat"}) {
        setUp_.tree().write(std::string("bin/") + batch, "echo ran > '" + marker + "'\n");
    }
    configure(true, confGroup("protocol", confGroup("network", confEntry("control-allow", "String",
                                                                         "10.1.0.0/16, 192.168.7.7"))));
    for (const Case& c : cases) {
        setUp_.log().clear();
        connect();
        send(c.bytes);
        // Once one is answered the rest would wait for a cron this test has not.
        ASSERT_EQ(readToEnd(), c.answered) << c.bytes;
        finish();
        EXPECT_EQ(setUp_.warningParameters(ProtocolMessages::CONTROL_REFUSED),
                  (std::vector<std::string>{c.tag, "10.0.0.5"}))
            << c.bytes;
        EXPECT_EQ(setUp_.log().coded().size(), 1u) << c.bytes;
    }
    EXPECT_FALSE(setUp_.core()->isRestartRequested());
    EXPECT_FALSE(setUp_.core()->takeReloadRequest());
    EXPECT_FALSE(std::filesystem::exists(marker));

    // From inside the list the same requests are served.
    peerAddress_ = 0x0A01FFFEu;
    connect();
    send("CMD_RST_D_REQ");
    EXPECT_EQ(readToEnd(), "CMD_RST_D_ACK");
    finish();
    connect();
    send("CMD_LO_DA_REQ");
    EXPECT_EQ(readToEnd(), "CMD_LO_DA_ACKCMD_LO_DA_FIN");
    finish();
    EXPECT_TRUE(setUp_.core()->isRestartRequested());
    EXPECT_FALSE(setUp_.core()->takeReloadRequest());
    EXPECT_TRUE(std::filesystem::exists(marker));
}

TEST_F(ServerConversationTest, LoadDataAndMappingFinishOnlyAfterTheirBatchFileEvenWhenItFails) {
    struct Case {
        const char* request;
        const char* batch;
        const char* reply;
        bool withBin;
    };
    const Case cases[] = {
        {"CMD_LO_DA_REQ", "do_load.bat", "CMD_LO_DA_ACKCMD_LO_DA_FIN", true},
        {"CMD_GENMP_REQ", "generate_classvar_mapping.bat", "CMD_GENMP_ACKCMD_GENMP_FIN", true},
        {"CMD_LO_DA_REQ", nullptr, "CMD_LO_DA_ACKCMD_LO_DA_FIN", false},
        {"CMD_GENMP_REQ", nullptr, "CMD_GENMP_ACKCMD_GENMP_FIN", false},
    };
    const std::string marker = setUp_.tree().file("ran");
    for (const Case& c : cases) {
        std::filesystem::remove(marker);
        configure(true, "", c.withBin);
        if (c.batch != nullptr) setUp_.tree().write(std::string("bin/") + c.batch, "echo " + std::string(c.batch) + " > '" + marker + "'\n");
        connect();
        send(c.request);
        EXPECT_EQ(readToEnd(), c.reply) << c.request;
        // The batch file had ended when the FIN came; without one the FIN comes all the same.
        EXPECT_EQ(std::filesystem::exists(marker), c.batch != nullptr) << c.request;
        finish();
    }
    // The failed runs were reported by the launcher.
    EXPECT_EQ(setUp_.errors(ProtocolMessages::CONF_KEY), 2);
}

TEST_F(ServerConversationTest, ShortDiskIsRefusedAtExactlyTheReserveForEveryHandler) {
    struct Case {
        const char* tag;
        const char* directory;
        uint64_t free;
        bool taken;
    };
    const uint64_t reserve = ReceptionSettings::kDefaultMinFreeSpace;
    const Case cases[] = {
        {"FL_TY_SAR____", "incoming", reserve, false},      {"FL_TY_SAR____", "incoming", reserve + 1, true},
        {"FL_TY_LIC_STS", "licensestatus", reserve, false}, {"FL_TY_LIC_STS", "licensestatus", reserve + 1, true},
        {"FL_TY_PRD_INF", "incoming", reserve, false},      {"FL_TY_PRD_INF", "incoming", reserve + 1, true},
        // What used to be taken and then fail for want of the reserve.
        {"FL_TY_SAR____", "incoming", 5121, false},
    };
    int32_t refused = 0;
    const uint64_t refusedBefore = metrics().filesRefused(ServerMetrics::Refusal::NoSpace).value();
    const uint64_t offersBefore = metrics().offersRefusedNoSpace().value();
    for (const Case& c : cases) {
        FaultyFileSystem fs;
        fs.setFreeSpace(c.free, c.directory);
        connect();
        send(c.tag);
        EXPECT_EQ(read(13), c.taken ? "FL_GO_ON_____" : "FL_DO_NOT_SND") << c.tag << " " << c.free;
        if (!c.taken) {
            ++refused;
            // The loop goes on.
            send("FL_TR_END_REQ");
            EXPECT_EQ(read(13), "FL_TR_END_ACK") << c.tag;
        }
        clientSocket().close();
        finish();
        EXPECT_EQ(metrics().offersRefusedNoSpace().value(), offersBefore + refused) << c.tag;
    }
    EXPECT_EQ(metrics().filesRefused(ServerMetrics::Refusal::NoSpace).value(), refusedBefore + refused);
    // Each directory's volume told as it reached the reserve, not at each offer
    // (twice, unless a minute went by between two of its offers).
    EXPECT_GE(setUp_.warnings(ProtocolMessages::SPACE_AT_RESERVE), 2);
    EXPECT_LT(setUp_.warnings(ProtocolMessages::SPACE_AT_RESERVE), refused);
    EXPECT_EQ(setUp_.errors(ProtocolMessages::SHORT_OF_SPACE), 0);
    // Nothing was left behind by the offers the client dropped.
    EXPECT_TRUE(filesIn(incoming_).empty());
    EXPECT_TRUE(filesIn(status_).empty());
}

TEST_F(ServerConversationTest, NoIncomingDirectoryRefusesTheFileAndGoesOn) {
    configure(false);
    connect();
    send("FL_TY_SAR____");
    EXPECT_EQ(read(13), "FL_DO_NOT_SND");
    send("FL_TR_END_REQ");
    EXPECT_EQ(readToEnd(), "FL_TR_END_ACK");
    finish();
    EXPECT_EQ(setUp_.errorParameters(ProtocolMessages::CONF_KEY),
              (std::vector<std::string>{"Ulmaro.directories.incoming"}));
}

TEST_F(ServerConversationTest, AFileLargerThanTheVolumeFailsAndLeavesNothing) {
    LoggerUnit::setLineFormat(LogCommons::FORMAT_LINE);
    // A local pair: the closing server leaves unread bytes, which over TCP would reset the replies away.
    connect(SocketPair::Kind::Local);
    FaultyFileSystem fs;
    fs.setFreeSpace(ReceptionSettings::kDefaultMinFreeSpace + 512 * 1024, "incoming");
    const uint64_t noSpace = metrics().filesRefused(ServerMetrics::Refusal::NoSpace).value();
    send("FL_TR_BG2_REQ");
    EXPECT_EQ(read(13), "FL_TR_BG2_ACK");
    send("FL_TY_SAR____");
    EXPECT_EQ(read(13), "FL_GO_ON_____");
    send(stringBytes("12345"));
    EXPECT_EQ(read(6), stringBytes("OK"));
    send(scalarBytes(600 * 1024) + std::string(1000, 'x'));
    // The receive's refusal, the failure, and the connection closes.
    EXPECT_EQ(readToEnd(), stringBytes("ERROR") + "FL_FAILED____");
    finish();
    EXPECT_TRUE(std::filesystem::is_empty(incoming_));
    // A refusal for want of space, told by its refusal line: no ERROR that
    // the file cannot be written, nor one for the connection's end.
    EXPECT_EQ(storedNotices(setUp_.log(), ProtocolMessages::REFUSED_FIELDS),
              (std::vector<std::vector<std::string>>{{"10.0.0.5:53368", "", "FL_TY_SAR____", "no_space", "0", ""}}));
    EXPECT_EQ(setUp_.errors(ProtocolMessages::CANNOT_RECEIVE), 0);
    EXPECT_EQ(setUp_.errors(ProtocolMessages::CONNECTION_ERROR), 0);
    EXPECT_EQ(metrics().filesRefused(ServerMetrics::Refusal::NoSpace).value(), noSpace + 1);
}

// Nothing is answered before the file's name is durable: in either mode the
// client has only the go-ahead and the checksum's "OK" while the sync that
// makes the name durable runs.
TEST_F(ServerConversationTest, TheAcknowledgementFollowsTheSyncThatMakesTheNameDurable) {
    const std::string content(20000, 'c');
    const std::string path = outgoing_.write("synced", content);
    uint64_t sum = 0;
    ASSERT_TRUE(Protocol::getCheckSum(path, sum));
    struct Case {
        const char* durability;
        FileCall sync;
    };
    for (const Case& c : {Case{"file", FileCall::Sync}, Case{"batch", FileCall::SyncFileSystem}}) {
        configure(true, confGroup("protocol", confEntry("durability", "String", c.durability)));
        connect();
        FaultyFileSystem fs;
        bool renamed = false;
        std::vector<ssize_t> waitingAtSync;
        fs.before(FileCall::Rename, "incoming", [&] { renamed = true; });
        fs.before(
            c.sync, "",
            [&] {
                if (!renamed) return;
                char buffer[256];
                waitingAtSync.push_back(::recv(clientSocket().getSocket(), buffer, sizeof buffer, MSG_PEEK | MSG_DONTWAIT));
            },
            FaultyFileSystem::kForever);
        // Everything at once; nothing is read until the server is done.
        send("FL_TY_SAR____" + stringBytes(std::to_string(sum)) + scalarBytes(static_cast<uint32_t>(content.size())) +
             content);
        ASSERT_TRUE(eventually([&] {
            char buffer[64];
            return ::recv(clientSocket().getSocket(), buffer, sizeof buffer, MSG_PEEK | MSG_DONTWAIT) == 13 + 6 + 6 + 13;
        })) << c.durability;
        EXPECT_EQ(read(13 + 6 + 6 + 13), "FL_GO_ON_____" + stringBytes("OK") + stringBytes("OK") + "FL_ACKNOWLEDZ")
            << c.durability;
        ASSERT_FALSE(waitingAtSync.empty()) << c.durability;
        EXPECT_EQ(waitingAtSync.back(), static_cast<ssize_t>(13 + stringBytes("OK").size())) << c.durability;
        // In batch mode the file itself is never synced on its own.
        EXPECT_EQ(fs.count(FileCall::Sync, ".tmp"), c.sync == FileCall::Sync ? 1 : 0) << c.durability;
    }
}

TEST_F(ServerConversationTest, ALicenceStatusFileIsFiledUnderItsProduct) {
    const std::string path = outgoing_.write("status", "PRODUCT=Flex\nTime=20261212\nend_header\nbody\n");
    client().sendType("FL_TR_BEG_REQ");
    EXPECT_EQ(client().receiveType(), "FL_TR_BEG_ACK");
    // Version 1 after "FL_TR_BEG_REQ".
    for (const char* tag : {"FL_TY_LIC_STS", "FL_TY_PRD_INF"}) {
        client().sendType(tag);
        EXPECT_EQ(client().receiveType(), "FL_GO_ON_____");
        EXPECT_TRUE(client().sendFile(path));
        EXPECT_EQ(client().receiveType(), "FL_ACKNOWLEDZ");
    }
    client().sendType("FL_TR_END_REQ");
    EXPECT_EQ(client().receiveType(), "FL_TR_END_ACK");
    EXPECT_EQ(readToEnd(), "");
    finish();
    EXPECT_EQ(TempDir::read(status_ + "flex/20261212"), TempDir::read(path));
    const std::set<std::string> names = filesIn(incoming_);
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names.begin()->rfind("product-", 0), 0u);
}

TEST_F(ServerConversationTest, AnUnknownTagInsideABracketIsWarnedAndCloses) {
    send("FL_TR_BG2_REQ");
    EXPECT_EQ(read(13), "FL_TR_BG2_ACK");
    send("FL_CL_LG_BREQ");
    EXPECT_EQ(read(13), "FL_CL_LG_BACK");
    send("XX_UNKNOWN___");
    EXPECT_EQ(readToEnd(), "");
    finish();
    EXPECT_EQ(setUp_.warningParameters(ProtocolMessages::UNEXPECTED_TAG),
              (std::vector<std::string>{"XX_UNKNOWN___", kPeer}));
    EXPECT_EQ(endCode(), -1);
}

TEST_F(ServerConversationTest, ABadPeerCostsOneWarningLineAndItsTraceOnlyFromDebugLevel3) {
    for (const int32_t level : {1, 2, 3}) {
        setUp_.log().clear();
        UlmaroTest::ScopedLogSettings settings(level, 0);
        connect();
        send("FL_TR_BG2_REQ");
        EXPECT_EQ(read(13), "FL_TR_BG2_ACK");
        send("XX_UNKNOWN___");
        EXPECT_EQ(readToEnd(), "");
        finish();
        EXPECT_EQ(setUp_.warnings(ProtocolMessages::UNEXPECTED_TAG), 1) << level;
        bool traced = false;
        for (const std::string& line : setUp_.log().debugLines()) {
            traced = traced || line.find("XX_UNKNOWN___") != std::string::npos;
        }
        EXPECT_EQ(traced, level >= 3) << level;
    }
}

// On a connection thread's stack: the loops stop at their bound long before it overflows.
TEST_F(ServerConversationTest, BracketsNestedAHundredThousandDeepCloseTheConnection) {
    connect(SocketPair::Kind::Local);
    std::string flood;
    for (int i = 0; i < 100000; ++i) flood += i % 2 == 0 ? "FL_TR_BG2_REQ" : "FL_CL_LG_BREQ";
    // The server stops reading long before the end.
    Peer writer([&] { SocketPair::writeAll(clientSocket().getSocket(), flood); });
    const std::string replies = readToEnd();
    clientSocket().close();
    writer.join();
    finish();
    EXPECT_EQ(replies.size(), static_cast<size_t>(Session::kMaxNestedLoops) * 13);
    EXPECT_EQ(setUp_.warnings(ProtocolMessages::UNEXPECTED_TAG), 1);
    EXPECT_EQ(endCode(), -1);
    // The next connection is served.
    connect();
    send("FL_TR_END_REQ");
    EXPECT_EQ(readToEnd(), "FL_TR_END_ACK");
}

}  // namespace
