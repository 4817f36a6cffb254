/*
 * Tests MetricsEndpoint in two ways. It parses its listen setting ("ADDRESS:PORT") and its pages
 * setting, and it derives a default listen from a server port. It answers methods and paths
 * directly through answer and reply, with no socket involved. Through apply, a live listener
 * starts, stays put on the same setting, refuses a move that cannot bind, moves, and stops. Live
 * requests go over loopback with httpGet, and BusyPort holds a port open so that a bind to it
 * fails with EADDRINUSE.
 */
#include "server/MetricsEndpoint.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "common/MetricsRegistry.h"
#include "common/ServerMetrics.h"
#include "support/HttpGet.h"

using Ulmaro::MetricsEndpoint;
using Ulmaro::ServerMetrics;
using UlmaroTest::httpBody;
using UlmaroTest::httpGet;

namespace {

// The port of an "ADDRESS:PORT" text.
uint16_t portOf(const std::string& listening) {
    // The last colon is taken as the separator; stoul throws if no digits follow it.
    return static_cast<uint16_t>(std::stoul(listening.substr(listening.rfind(':') + 1)));
}

// Holds a loopback port open for the test.
class BusyPort {
public:
    // Binding to port 0 lets the kernel choose a free port, which getsockname then reads back. If
    // any step fails, port_ stays 0, and the test asserts it is not 0.
    BusyPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in where{};
        where.sin_family = AF_INET;
        where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof where;
        if (::bind(fd_, reinterpret_cast<const sockaddr*>(&where), sizeof where) == 0 && ::listen(fd_, 1) == 0 &&
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&where), &length) == 0) {
            port_ = ntohs(where.sin_port);
        }
    }
    ~BusyPort() { ::close(fd_); }
    BusyPort(const BusyPort&) = delete;
    BusyPort& operator=(const BusyPort&) = delete;
    uint16_t port() const { return port_; }

private:
    int fd_;
    uint16_t port_ = 0;
};

TEST(MetricsEndpointTest, ReadsTheListenSetting) {
    struct Case {
        const char* text;
        bool valid;
        uint32_t address;
        uint16_t port;
    };
    const Case cases[] = {
        {"127.0.0.1:47071", true, 0x7F000001, 47071},
        {"0.0.0.0:0", true, 0, 0},
        {"10.1.2.3:65535", true, 0x0A010203, 65535},
        {"127.0.0.1", false, 0, 0},
        {"127.0.0.1:", false, 0, 0},
        {"127.0.0.1:65536", false, 0, 0},
        {"127.0.0.1:-1", false, 0, 0},
        {"127.0.0.1:80x", false, 0, 0},
        {"256.0.0.1:80", false, 0, 0},
        // Read as octal by some tools: refused, as in the other address settings.
        {"010.0.0.1:80", false, 0, 0},
        {"1.2.3:80", false, 0, 0},
        {"1.2.3.4.5:80", false, 0, 0},
        {"localhost:80", false, 0, 0},
        {":80", false, 0, 0},
        {"", false, 0, 0},
    };
    for (const Case& c : cases) {
        uint32_t address = 99;
        uint16_t port = 99;
        std::string reason;
        EXPECT_EQ(MetricsEndpoint::parseListen(c.text, address, port, reason), c.valid) << c.text;
        if (c.valid) {
            EXPECT_EQ(address, c.address) << c.text;
            EXPECT_EQ(port, c.port) << c.text;
        } else {
            EXPECT_FALSE(reason.empty()) << c.text;
        }
    }
    // The default is the server port plus one. A server port of 0, or one of 65535 (whose next
    // port would be 65536), gives port 0 instead.
    EXPECT_EQ(MetricsEndpoint::defaultListen(47070), "127.0.0.1:47071");
    EXPECT_EQ(MetricsEndpoint::defaultListen(0), "127.0.0.1:0");
    EXPECT_EQ(MetricsEndpoint::defaultListen(65535), "127.0.0.1:0");
}

TEST(MetricsEndpointTest, AnswersMetricsAndHealth) {
    const auto metrics = std::make_shared<ServerMetrics>();
    const MetricsEndpoint endpoint(metrics);
    struct Case {
        const char* method;
        const char* path;
        int64_t healthy;
        int status;
        const char* bodyHolds;
    };
    const Case cases[] = {
        {"GET", "/metrics", 0, 200, "\nulmaro_uptime_seconds "},
        {"HEAD", "/metrics", 0, 200, "# TYPE ulmaro_files_received_total counter\n"},
        {"GET", "/health", 1, 200, "OK"},
        {"GET", "/health", 0, 503, "Unhealthy"},
        {"POST", "/metrics", 1, 405, "GET"},
        {"GET", "/", 1, 404, "/metrics"},
        {"GET", "/metrics/", 1, 404, "/metrics"},
    };
    for (const Case& c : cases) {
        // The health gauge alone decides /health: 1 gives 200 "OK", and 0 gives 503.
        metrics->healthy().set(c.healthy);
        const Ulmaro::Platform::HttpReply reply = endpoint.answer(c.method, c.path);
        EXPECT_EQ(reply.status, c.status) << c.method << " " << c.path;
        EXPECT_NE(reply.body.find(c.bodyHolds), std::string::npos) << c.method << " " << c.path << reply.body;
    }
    EXPECT_EQ(endpoint.answer("GET", "/metrics").contentType, Ulmaro::MetricsRegistry::kContentType);
    // A refused method is told, in an Allow header, which methods are served.
    EXPECT_EQ(endpoint.answer("PUT", "/health").headers,
              (std::vector<std::pair<std::string, std::string>>{{"Allow", "GET, HEAD"}}));
}

TEST(MetricsEndpointTest, ReadsThePagesSetting) {
    using Pages = std::vector<std::string>;
    const struct {
        const char* text;
        bool valid;
        Pages pages;
    } cases[] = {
        {"", true, {}},
        {"clients", true, {"clients"}},
        {" connections, clients ", true, {"connections", "clients"}},
        {"clients,clients connections", true, {"clients", "connections"}},
        {"metrics", false, {}},
        {"Clients", false, {}},
        {"clients;connections", false, {}},
    };
    for (const auto& c : cases) {
        // The list starts non-empty, so a valid parse must replace it rather than append to it.
        // The cases show that commas and spaces both separate names, that duplicates are dropped
        // keeping the first order, and that case matters.
        Pages pages{"left"};
        std::string reason;
        EXPECT_EQ(MetricsEndpoint::parsePages(c.text, pages, reason), c.valid) << c.text;
        if (c.valid) {
            EXPECT_EQ(pages, c.pages) << c.text;
        } else {
            EXPECT_NE(reason.find("is no page: clients, connections"), std::string::npos) << reason;
        }
    }
}

TEST(MetricsEndpointTest, ServesTheChosenPagesAsJsonBesideTheOthers) {
    MetricsEndpoint endpoint(std::make_shared<ServerMetrics>());
    // An empty text means the setting was applied. Port 0 makes the kernel choose, and listening()
    // reports the port actually bound.
    ASSERT_EQ(endpoint.apply("127.0.0.1:0"), "");
    const uint16_t port = portOf(endpoint.listening());
    // None by default.
    EXPECT_EQ(endpoint.reply("GET", "/clients").status, 404);
    // Counts how often the page's text is made: once per served GET, and never for a refused
    // method.
    int made = 0;
    endpoint.setPages({{"/clients", [&made] {
                            ++made;
                            return std::string("[]\n");
                        }}});
    const std::string answer = httpGet(port, "/clients");
    EXPECT_EQ(httpBody(answer), "[]\n");
    EXPECT_NE(answer.find("Content-Type: application/json"), std::string::npos) << answer;
    EXPECT_EQ(made, 1);
    // Only read: another method makes nothing.
    EXPECT_EQ(endpoint.reply("DELETE", "/clients").status, 405);
    EXPECT_EQ(made, 1);
    EXPECT_EQ(endpoint.reply("GET", "/metrics").status, 200);
    EXPECT_EQ(endpoint.reply("GET", "/connections").status, 404);
    // A new set replaces the old one.
    endpoint.setPages({});
    EXPECT_EQ(endpoint.reply("GET", "/clients").status, 404);

    // A wrong path is told every page that is on.
    const auto page = [] { return std::string("[]\n"); };
    const struct {
        std::map<std::string, MetricsEndpoint::Page> pages;
        const char* told;
    } wrong[] = {
        {{}, "Not found: try /metrics or /health\n"},
        {{{"/clients", page}}, "Not found: try /metrics, /health or /clients\n"},
        {{{"/connections", page}, {"/clients", page}}, "Not found: try /metrics, /health, /clients or /connections\n"},
    };
    for (const auto& c : wrong) {
        endpoint.setPages(c.pages);
        const Ulmaro::Platform::HttpReply reply = endpoint.reply("GET", "/nothing");
        EXPECT_EQ(reply.status, 404);
        EXPECT_EQ(reply.body, c.told);
    }
}

TEST(MetricsEndpointTest, StartsKeepsMovesAndStops) {
    MetricsEndpoint endpoint(std::make_shared<ServerMetrics>());
    ASSERT_EQ(endpoint.apply("127.0.0.1:0"), "");
    const std::string first = endpoint.listening();
    ASSERT_EQ(first.rfind("127.0.0.1:", 0), 0u) << first;
    const uint16_t port = portOf(first);
    ASSERT_NE(port, 0);
    EXPECT_NE(httpBody(httpGet(port, "/metrics")).find("# TYPE "), std::string::npos);

    // Reapplying the same port-0 setting does not rebind, so the kernel-chosen port is kept.
    EXPECT_EQ(endpoint.apply("127.0.0.1:0"), "");
    EXPECT_EQ(endpoint.listening(), first) << "the same setting keeps what serves";

    // A move that cannot bind, or a setting that is no address, keeps the old place.
    BusyPort busy;
    ASSERT_NE(busy.port(), 0);
    const std::string failure = endpoint.apply("127.0.0.1:" + std::to_string(busy.port()));
    EXPECT_NE(failure.find("(EADDRINUSE)"), std::string::npos) << failure;
    EXPECT_NE(endpoint.apply("127.0.0.1"), "");
    EXPECT_EQ(endpoint.listening(), first);
    EXPECT_NE(httpGet(port, "/health"), "");

    // The very port on every address is taken by the old server itself.
    EXPECT_NE(endpoint.apply("0.0.0.0:" + std::to_string(port)).find("(EADDRINUSE)"), std::string::npos);
    EXPECT_EQ(endpoint.listening(), first);

    // A move binds the new place, then lets the old one go.
    EXPECT_EQ(endpoint.apply("0.0.0.0:0"), "");
    const std::string moved = endpoint.listening();
    ASSERT_EQ(moved.rfind("0.0.0.0:", 0), 0u) << moved;
    EXPECT_NE(httpGet(portOf(moved), "/health"), "");
    // httpGet gives "" when nothing answers, so this shows the old socket is closed after the
    // move.
    EXPECT_EQ(httpGet(port, "/health"), "") << "the old place is let go";
    const uint16_t movedPort = portOf(moved);

    // An empty setting turns the endpoint off.
    EXPECT_EQ(endpoint.apply(""), "");
    EXPECT_EQ(endpoint.listening(), "");
    EXPECT_EQ(httpGet(movedPort, "/health"), "") << "off: nothing answers";
}

}  // namespace
