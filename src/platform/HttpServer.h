#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/Mutex.h"

struct MHD_Daemon;

namespace Ulmaro::Platform {

// What a handler answers to one request.
struct HttpReply {
    int status = 200;
    std::string contentType = "text/plain; charset=utf-8";
    std::string body;
    // Further header lines (name, value).
    std::vector<std::pair<std::string, std::string>> headers;
};

// Method ("GET", "HEAD", ...) and path without the query.
using HttpHandler = std::function<HttpReply(const std::string& method, const std::string& path)>;

// A small HTTP/1.1 server on one IPv4 address and port (libmicrohttpd),
// answering every request through a handler on a thread of its own that
// waits on epoll (or select). HEAD gets the headers of the GET answer. It serves
// monitoring, not clients, and a new connection always gets in: a few
// connections per address and a bound for all, where a new one beyond
// either closes the oldest of its address, or the oldest of all that has
// not sent a request line yet (else the oldest); and a request must keep a
// pace: its first line within a second of the connection (or of the last
// answer, after the idle time), the whole header within five, so that
// peers that trickle bytes cannot keep their places.
//
// start and stop are called from one thread at a time (they take a lock);
// the handler runs on the server's thread and must not throw (a throw
// answers 500).
class HttpServer {
public:
    static constexpr unsigned kConnectionLimit = 256;
    static constexpr unsigned kConnectionsPerAddress = 8;
    static constexpr unsigned kIdleSeconds = 3;
    // The pace of a request, from the connection's start or the last answer.
    static constexpr int64_t kFirstLineMilliseconds = 1000;
    static constexpr int64_t kHeaderMilliseconds = 5000;
    // The longest the server's thread waits before it looks at the pace.
    static constexpr int32_t kPaceStepMilliseconds = 100;

    // How the server's thread waits for its connections. Epoll (the
    // server's) notices a peer that closes its side before a request line
    // only at the idle time-out; Poll (the library's select) notices it at
    // once, for harnesses that wait for the end of every connection.
    enum class Waiting { Epoll, Poll };

    explicit HttpServer(Waiting waiting = Waiting::Epoll);
    // Stops the server.
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Binds address:port (host byte order; port 0: one the system chooses)
    // and serves. 0, or the errno value of the failure (then nothing runs).
    // A running server is stopped first.
    int start(uint32_t address, uint16_t port, HttpHandler handler);
    // Waits for the server's thread to end and frees the port.
    void stop();
    bool isRunning() const;
    // The bound port; 0 when not running.
    uint16_t port() const;

    // What the library's callback reaches the handler through.
    struct Context;

private:
    const Waiting waiting_;
    // Guards daemon_, context_ and port_.
    mutable Mutex mutex_;
    MHD_Daemon* daemon_ GUARDED_BY(mutex_) = nullptr;
    // What the daemon's callbacks read; freed only after the daemon stopped.
    std::unique_ptr<Context> context_ GUARDED_BY(mutex_);
    // Runs the daemon, its callbacks and the pace; ends at stop.
    std::thread thread_ GUARDED_BY(mutex_);
    uint16_t port_ GUARDED_BY(mutex_) = 0;
};

}  // namespace Ulmaro::Platform
