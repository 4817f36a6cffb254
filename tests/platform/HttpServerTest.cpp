#include <gtest/gtest.h>

#include <cerrno>
#include <stdexcept>
#include <string>

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "platform/HttpServer.h"
#include "support/FakeClock.h"
#include "support/HttpGet.h"
#include "support/SocketPair.h"

using Ulmaro::Platform::HttpReply;
using Ulmaro::Platform::HttpServer;

namespace {

using UlmaroTest::httpBody;
using UlmaroTest::httpExchange;
using UlmaroTest::LoopbackClient;

constexpr uint32_t kLoopback = 0x7F000001;

HttpReply healthy(const std::string&, const std::string&) {
    HttpReply reply;
    reply.body = "OK";
    return reply;
}

// The answer to a request sent from the address (host order) and read to its end.
std::string exchangeFrom(uint16_t port, uint32_t from, const std::string& request) {
    LoopbackClient client(port, kLoopback, from);
    const timeval bound{20, 0};
    ::setsockopt(client.fd(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    if (!client.send(request)) return "";
    return client.readToEnd();
}

// Whether the server has closed the connection (without waiting).
bool isClosed(const LoopbackClient& client) {
    char byte = 0;
    const ssize_t got = ::recv(client.fd(), &byte, 1, MSG_DONTWAIT | MSG_PEEK);
    return got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

class HttpServerTest : public ::testing::Test {
protected:
    void start(Ulmaro::Platform::HttpHandler handler) {
        ASSERT_EQ(server_.start(kLoopback, 0, std::move(handler)), 0);
        port_ = server_.port();
        ASSERT_NE(port_, 0);
    }

    HttpServer server_;
    uint16_t port_ = 0;
};

TEST_F(HttpServerTest, AnswersThroughTheHandler) {
    std::string seenMethod;
    std::string seenPath;
    start([&](const std::string& method, const std::string& path) {
        seenMethod = method;
        seenPath = path;
        HttpReply reply;
        reply.status = 503;
        reply.contentType = "text/x-test";
        reply.body = "not yet\n";
        reply.headers.emplace_back("Retry-After", "5");
        return reply;
    });
    const std::string answer = httpExchange(port_, "GET /health?verbose=1 HTTP/1.0\r\n\r\n");
    EXPECT_EQ(answer.rfind("HTTP/1.1 503", 0), 0u) << answer;
    EXPECT_NE(answer.find("Content-Type: text/x-test\r\n"), std::string::npos) << answer;
    EXPECT_NE(answer.find("Retry-After: 5\r\n"), std::string::npos) << answer;
    EXPECT_EQ(httpBody(answer), "not yet\n");
    EXPECT_EQ(seenMethod, "GET");
    EXPECT_EQ(seenPath, "/health");

    const std::string head = httpExchange(port_, "HEAD /health HTTP/1.0\r\n\r\n");
    EXPECT_EQ(head.rfind("HTTP/1.1 503", 0), 0u) << head;
    EXPECT_NE(head.find("Content-Length: 8\r\n"), std::string::npos) << head;
    EXPECT_EQ(httpBody(head), "") << "a HEAD answer carries no body";
}

TEST_F(HttpServerTest, AHandlerThatThrowsGives500AndTheServerGoesOn) {
    bool fail = true;
    start([&](const std::string&, const std::string&) {
        if (fail) throw std::runtime_error("broken");
        HttpReply reply;
        reply.body = "fine";
        return reply;
    });
    EXPECT_EQ(httpExchange(port_, "GET / HTTP/1.0\r\n\r\n").rfind("HTTP/1.1 500", 0), 0u);
    fail = false;
    EXPECT_EQ(httpBody(httpExchange(port_, "GET / HTTP/1.0\r\n\r\n")), "fine");
}

TEST_F(HttpServerTest, ABusyPortGivesItsErrorAndNothingRuns) {
    start([](const std::string&, const std::string&) { return HttpReply(); });
    HttpServer second;
    EXPECT_EQ(second.start(kLoopback, port_, [](const std::string&, const std::string&) { return HttpReply(); }),
              EADDRINUSE);
    EXPECT_FALSE(second.isRunning());
    EXPECT_EQ(second.port(), 0);
}

TEST_F(HttpServerTest, StopFreesThePortForTheNextStart) {
    start([](const std::string&, const std::string&) { return HttpReply(); });
    const uint16_t port = port_;
    server_.stop();
    EXPECT_FALSE(server_.isRunning());
    EXPECT_EQ(httpExchange(port, "GET / HTTP/1.0\r\n\r\n"), "") << "nothing listens after a stop";
    ASSERT_EQ(server_.start(kLoopback, port, [](const std::string&, const std::string&) {
        HttpReply reply;
        reply.body = "again";
        return reply;
    }),
              0);
    EXPECT_EQ(server_.port(), port);
    EXPECT_EQ(httpBody(httpExchange(port, "GET / HTTP/1.0\r\n\r\n")), "again");
}

// The waiting that harnesses choose serves as the server's does: pages,
// HEAD, a handler that throws.
TEST(HttpServerWaitingTest, PollServesAsEpollDoes) {
    HttpServer server(HttpServer::Waiting::Poll);
    bool fail = true;
    ASSERT_EQ(server.start(kLoopback, 0, [&](const std::string& method, const std::string& path) {
        if (fail) throw std::runtime_error("broken");
        HttpReply reply;
        reply.body = method + " " + path;
        return reply;
    }),
              0);
    EXPECT_EQ(httpExchange(server.port(), "GET / HTTP/1.0\r\n\r\n").rfind("HTTP/1.1 500", 0), 0u);
    fail = false;
    EXPECT_EQ(httpBody(httpExchange(server.port(), "GET /health?x=1 HTTP/1.0\r\n\r\n")), "GET /health");
    const std::string head = httpExchange(server.port(), "HEAD /metrics HTTP/1.0\r\n\r\n");
    EXPECT_NE(head.find("Content-Length: 13\r\n"), std::string::npos) << head;
    EXPECT_EQ(httpBody(head), "");
}

// Connections held from the monitor's own address, or every place held by
// peers that trickle their requests: a new connection still gets its
// answer, in place of the oldest of its address or of all.
TEST_F(HttpServerTest, ANewConnectionGetsInWhateverOthersHold) {
    if (!UlmaroTest::hasLoopbackAddress(0x7F000002u)) GTEST_SKIP() << "127.0.0.2 and up cannot be bound here";
    struct Case {
        const char* name;
        uint32_t addresses;
        uint32_t perAddress;
        const char* held;  // what each held connection sends
        uint32_t monitor;  // where the new connection comes from
    };
    const Case cases[] = {
        {"idle from the monitor's address", 1, HttpServer::kConnectionsPerAddress, "", kLoopback + 1},
        {"trickling from 40 addresses", 40, HttpServer::kConnectionsPerAddress, "GET /hea", kLoopback + 100},
    };
    start(&healthy);
    for (const Case& c : cases) {
        std::vector<std::unique_ptr<LoopbackClient>> held;
        for (uint32_t a = 0; a < c.addresses; ++a) {
            for (uint32_t n = 0; n < c.perAddress; ++n) {
                held.push_back(std::make_unique<LoopbackClient>(port_, kLoopback, kLoopback + 1 + a));
                if (*c.held != '\0') held.back()->send(c.held);
            }
        }
        // The holders keep their connections busy meanwhile, a byte each well within the idle time.
        std::atomic<bool> done{false};
        std::thread trickle([&] {
            while (!done.load()) {
                for (const auto& client : held) {
                    if (*c.held != '\0') client->send("a");
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(500));
            }
        });
        const std::string answer = exchangeFrom(port_, c.monitor, "GET /health HTTP/1.0\r\n\r\n");
        done.store(true);
        trickle.join();
        EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << c.name << ": " << answer;
        EXPECT_EQ(httpBody(answer), "OK") << c.name;
    }
}

// A request must keep its pace: the first line within a second, the
// header within five, however steadily its bytes trickle.
TEST_F(HttpServerTest, ARequestThatFallsBehindItsPaceIsClosed) {
    struct Case {
        const char* name;
        const char* start;  // sent at once, then one byte of a header field at a time
        int64_t late;       // the time that puts it behind
    };
    const Case cases[] = {
        {"first line", "GET /", HttpServer::kFirstLineMilliseconds + 500},
        {"header", "GET /health HTTP/1.1\r\nHost: x\r\nX-Slow: ", HttpServer::kHeaderMilliseconds + 500},
    };
    UlmaroTest::FakeClock clock;
    start(&healthy);
    for (const Case& c : cases) {
        LoopbackClient client(port_);
        ASSERT_TRUE(client.send(c.start)) << c.name;
        // Within its pace it stays open, bytes coming more often than the idle time.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ASSERT_FALSE(isClosed(client)) << c.name;
        clock.advance(c.late);
        bool closed = false;
        for (int step = 0; step < 100 && !closed; ++step) {
            client.send("a");
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            closed = isClosed(client);
        }
        EXPECT_TRUE(closed) << c.name;
    }
    // One that keeps the pace is answered.
    EXPECT_EQ(httpBody(httpExchange(port_, "GET / HTTP/1.0\r\n\r\n")), "OK");
}

}  // namespace
