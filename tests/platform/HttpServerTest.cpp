#include <gtest/gtest.h>

#include <cerrno>
#include <stdexcept>
#include <string>

#include "platform/HttpServer.h"
#include "support/HttpGet.h"

using Ulmaro::Platform::HttpReply;
using Ulmaro::Platform::HttpServer;

namespace {

using UlmaroTest::httpBody;
using UlmaroTest::httpExchange;

constexpr uint32_t kLoopback = 0x7F000001;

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

}  // namespace
