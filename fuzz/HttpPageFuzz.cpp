// Feeds arbitrary bytes, as a monitor's requests, to the metrics port: the
// server's HTTP server on a loopback port of its own, with every page on
// (/metrics, /health, /clients, /connections). Each input is one connection
// that sends the bytes and closes its side. Whatever it sends, the port
// answers with HTTP or closes, never with a page that failed (500), never
// crashes or hangs, and goes on serving. The server waits with poll, which
// sees at once a connection closed before its request line, where epoll (the
// server's) waits for the idle time-out: with epoll most inputs took a second.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "FuzzSupport.h"
#include "common/ServerMetrics.h"
#include "server/MetricsEndpoint.h"

namespace {

// Ends the run saying which check failed and with what error number: a
// failure seen once in a replay under load must say what it was.
[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "HttpPageFuzz: %s (errno %d)\n", what, errno);
    std::abort();
}

// Long enough for a busy machine; the server's own idle time is 3 s.
constexpr int kWaitMilliseconds = 20000;

struct Setting {
    Setting() {
        metrics->filesReceived(Ulmaro::ServerMetrics::FileKind::Data).add(3);
        endpoint.setPages({{"/clients", [] { return std::string("[{\"host\":\"pc01\"}]\n"); }},
                           {"/connections", [] { return std::string("[]\n"); }}});
        if (!endpoint.apply("127.0.0.1:0").empty()) fail("the port did not open");
        const std::string listening = endpoint.listening();
        port = static_cast<uint16_t>(std::atoi(listening.substr(listening.find(':') + 1).c_str()));
        if (port == 0) fail("no port");
    }

    const std::shared_ptr<Ulmaro::ServerMetrics> metrics = std::make_shared<Ulmaro::ServerMetrics>();
    Ulmaro::MetricsEndpoint endpoint{metrics, Ulmaro::Platform::HttpServer::Waiting::Poll};
    uint16_t port = 0;
};

// What the port answers to the bytes, on a connection of its own.
std::string exchange(uint16_t port, const uint8_t* data, size_t size) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) fail("no socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) fail("connect failed");
    // The server may close before it took everything: what it answered still counts.
    for (size_t sent = 0; sent < size;) {
        const ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
    std::string reply;
    char buffer[16384];
    for (;;) {
        pollfd waiting{fd, POLLIN, 0};
        // A server that neither answers nor closes hangs, as libFuzzer would report it.
        if (::poll(&waiting, 1, kWaitMilliseconds) != 1) fail("no answer and no close");
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        reply.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return reply;
}

}  // namespace

int UlmaroFuzz::fuzzInput(const uint8_t* data, size_t size) {
    Setting& s = UlmaroFuzz::lasting<Setting>();
    const std::string reply = exchange(s.port, data, size);
    if (!reply.empty() && reply.compare(0, 7, "HTTP/1.") != 0) fail("an answer without a status line");
    // A status line for each answer: none says a page failed.
    // A reply cut off just after "HTTP/1." (a close in the middle of a
    // pipelined answer) has no status there: compare would throw past its end.
    for (size_t at = reply.find("HTTP/1."); at != std::string::npos; at = reply.find("HTTP/1.", at + 1)) {
        if (at + 8 <= reply.size() && reply.compare(at + 8, 5, " 500 ") == 0) fail("a page failed (500)");
    }
    // Still serving: one request in every 64 inputs asks for /health.
    static unsigned inputs = 0;
    if (++inputs % 64 == 0) {
        static const char kHealth[] = "GET /health HTTP/1.1\r\nHost: fuzz\r\n\r\n";
        const std::string health =
            exchange(s.port, reinterpret_cast<const uint8_t*>(kHealth), sizeof kHealth - 1);
        if (health.compare(0, 12, "HTTP/1.1 200") != 0 && health.compare(0, 12, "HTTP/1.1 503") != 0) {
            fail("/health did not answer");
        }
    }
    return 0;
}
