// The program ulmaro_server itself, in a tree laid out by scripts/layout,
// against what a hostile peer or a local process sends it.
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <iostream>
#include <string>

#include <gtest/gtest.h>

#include "support/HttpGet.h"
#include "support/IdleConnections.h"
#include "support/RunningServer.h"
#include "support/SocketPair.h"
#include "support/TempDir.h"

namespace {

using UlmaroTest::LoopbackClient;
using UlmaroTest::RunningServer;
using UlmaroTest::TempDir;

constexpr uint32_t kLoopback = 0x7F000001u;
constexpr uint32_t kOtherLoopback = 0x7F000002u;
// Generous: a sanitizer build on a busy machine.
constexpr int32_t kStartMs = 120000;
constexpr int32_t kLogMs = 60000;

// A tag followed by a string as the protocol sends it: its length in four
// bytes, most significant first, then its bytes.
std::string tagWithString(const std::string& tag, const std::string& text) {
    const auto length = static_cast<uint32_t>(text.size());
    std::string bytes = tag;
    for (const int shift : {24, 16, 8, 0}) bytes += static_cast<char>((length >> shift) & 0xFF);
    return bytes + text;
}

// A ping from the address to the server's port; true when it was answered.
bool pingAnswered(uint16_t port, uint32_t from = kLoopback) {
    try {
        const LoopbackClient client(port, kLoopback, from);
        return client.send("PING_REQ_____") && client.read(13) == "PING_ACK_____";
    } catch (const std::exception&) {
        return false;
    }
}

class HostilePeerProgramTest : public ::testing::Test {
protected:
    HostilePeerProgramTest()
        : port_(UlmaroTest::unusedLoopbackPort()),
          server_(ULMARO_SOURCE_DIR, ULMARO_SERVER_PROGRAM, tree_.path(), port_) {}

    // Starts the server; a port another test took meanwhile is left to the
    // assertion's message.
    void start() {
        ASSERT_TRUE(server_.laidOut());
        ASSERT_TRUE(server_.startServing(kLoopback, port_, kStartMs)) << server_.errorText() << server_.log();
    }
    // The value of a metric on the metrics page (the layout puts it on the
    // port after the server's); "" when it is not there.
    std::string metricValue(const std::string& name) const {
        const std::string page = UlmaroTest::httpBody(UlmaroTest::httpGet(metricsPort(), "/metrics"));
        const size_t at = page.find("\n" + name + " ");
        if (at == std::string::npos) return "";
        const size_t begin = at + name.size() + 2;
        return page.substr(begin, page.find('\n', begin) - begin);
    }
    uint16_t metricsPort() const { return static_cast<uint16_t>(port_ + 1); }
    // Whether the log shows the text, waiting for it with a generous bound.
    bool logShows(const std::string& text) const {
        return UlmaroTest::eventually([&] { return server_.log().find(text) != std::string::npos; }, kLogMs);
    }

    TempDir tree_;
    const uint16_t port_;
    RunningServer server_;
};

// A hello of 1.4 KB nesting 700 arrays: JsonCpp alone would recurse past the
// connection thread's stack. It is answered, refused as a bad hello, and the
// same server goes on serving.
TEST_F(HostilePeerProgramTest, ADeepHelloIsRefusedAsABadHelloAndTheServerGoesOn) {
    start();
    const std::string hello = R"({"hostname":"deep","x":)" + std::string(700, '[') + std::string(700, ']') + "}";
    ASSERT_GT(hello.size(), 1400u);
    {
        const LoopbackClient client(port_);
        ASSERT_TRUE(client.send(tagWithString("HEL_WLD3_REQ_", hello)));
        EXPECT_EQ(client.read(13), "HEL_WLD3_ACK_");
    }
    EXPECT_TRUE(logShows("ServerFunctions::addClientInfo: Parse error for this client info")) << server_.log();
    EXPECT_TRUE(pingAnswered(port_));
    EXPECT_TRUE(server_.isRunning());
    // A sound hello after it is still recorded.
    {
        const LoopbackClient client(port_);
        ASSERT_TRUE(client.send(tagWithString("HEL_WLD3_REQ_", R"({"hostname":"sound"})")));
        EXPECT_EQ(client.read(13), "HEL_WLD3_ACK_");
    }
    EXPECT_TRUE(UlmaroTest::eventually([&] { return metricValue("ulmaro_client_info_records") == "1"; }, kLogMs))
        << metricValue("ulmaro_client_info_records");
}

// The allow list holds for a process of the same host, from the very
// address the server listens on.
TEST_F(HostilePeerProgramTest, ALocalPeerOutsideTheAllowListIsRefused) {
    ASSERT_TRUE(server_.setNetworkEntry("allow", "String", "10.99.0.0/16"));
    start();
    EXPECT_FALSE(pingAnswered(port_, kLoopback));
    EXPECT_FALSE(pingAnswered(port_, 0));
    {
        const LoopbackClient client(port_);
        client.send(tagWithString("HEL_WLD3_REQ_", R"({"hostname":"local"})"));
        EXPECT_EQ(client.readToEnd(), "");
    }
    EXPECT_TRUE(logShows("outside \"protocol.network.allow\" are closed at once; the last from 127.0.0.1"))
        << server_.log();
    EXPECT_TRUE(server_.isRunning());
}

// A flood of hellos from one address, each naming a new host: no more are
// recorded than the address's allowance, every one is still acknowledged, and
// a WARNING says so.
TEST_F(HostilePeerProgramTest, AHelloFloodFromOneAddressRecordsNoMoreThanItsAllowance) {
    ASSERT_TRUE(server_.replaceInConf("    compression(String) = \"\" {}\n",
                                      "    compression(String) = \"\" {}\n    clientinfo() = \"\" {\n"
                                      "        new-hosts-per-address(Integer) = \"20\" {}\n    }\n"));
    start();
    for (int n = 0; n < 60; ++n) {
        const LoopbackClient client(port_);
        ASSERT_TRUE(client.send(tagWithString("HEL_WLD3_REQ_", R"({"hostname":"flood)" + std::to_string(n) + "\"}")));
        EXPECT_EQ(client.read(13), "HEL_WLD3_ACK_") << n;
        // The server closes once it has taken the hello in.
        EXPECT_EQ(client.readToEnd(), "") << n;
    }
    EXPECT_EQ(metricValue("ulmaro_client_info_records"), "20");
    EXPECT_TRUE(logShows("New host names from 127.0.0.1 passed \"Ulmaro.clientinfo.new-hosts-per-address\" (20 a minute)"))
        << server_.log();
}

// A peer that holds 5,000 idle connections on the metrics port takes a few
// places, not all of them: a monitor from another address still gets its
// health page, well within the bound (the goal is a second; the time taken
// is printed).
TEST_F(HostilePeerProgramTest, HealthAnswersWhileAPeerHoldsFiveThousandIdleConnectionsOnTheMetricsPort) {
    if (!UlmaroTest::hasLoopbackAddress(kOtherLoopback)) GTEST_SKIP() << "127.0.0.2 cannot be bound here";
    start();
    ASSERT_TRUE(UlmaroTest::eventually(
        [&] { return UlmaroTest::httpGet(metricsPort(), "/health").find(" 200 ") != std::string::npos; }, kStartMs));
    const UlmaroTest::IdleConnections idle(kOtherLoopback, kLoopback, metricsPort(), 5000);
    ASSERT_EQ(idle.made(), 5000u);
    const auto begin = std::chrono::steady_clock::now();
    const std::string answer = UlmaroTest::httpGet(metricsPort(), "/health", 20);
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin).count();
    EXPECT_NE(answer.find(" 200 "), std::string::npos) << "after " << took << " ms: " << answer;
    std::cout << "/health answered in " << took << " ms beside " << idle.made() << " idle connections made, "
              << idle.held() << " of them still connected\n";
}

}  // namespace
