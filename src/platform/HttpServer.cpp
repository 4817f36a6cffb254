#include "platform/HttpServer.h"

#include <arpa/inet.h>
#include <cerrno>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <exception>
#include <list>

#include "platform/Clock.h"
#include "platform/MutexLock.h"

namespace Ulmaro::Platform {

namespace {

// One connection of the daemon, as the server paces it.
struct Tracked {
    int fd = -1;
    uint32_t address = 0;
    // When the connection came, or its last answer went.
    int64_t roundStart = 0;
    // No answer went yet: the first line is due sooner.
    bool fresh = true;
    bool lineSeen = false;
    bool headerSeen = false;
    // Shut down here; the daemon closes it at its next look.
    bool closing = false;
};

}  // namespace

// Touched by the server's thread only: the daemon's callbacks run there.
struct HttpServer::Context {
    HttpHandler handler;
    MHD_Daemon* daemon = nullptr;
    std::atomic<bool> stopping{false};
    // Oldest first.
    std::list<Tracked> connections;
};

namespace {

int64_t now() { return currentClock().monotonicMilliseconds(); }

HttpServer::Context& contextOf(void* cls) { return *static_cast<HttpServer::Context*>(cls); }

Tracked* trackedOf(MHD_Connection* connection) {
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    return info != nullptr ? static_cast<Tracked*>(info->socket_context) : nullptr;
}

// Ends a connection from outside the library: its socket, shut down, reads
// as closed at the daemon's next look, which closes it. Only on the
// server's thread, so that the descriptor is still the daemon's.
void closeTracked(Tracked& tracked) {
    if (tracked.closing) return;
    ::shutdown(tracked.fd, SHUT_RDWR);
    tracked.closing = true;
}

// Makes room for a new connection from the address: the oldest of the
// address when it has its share, the oldest of all when all places are
// taken (one that sent no request line first). The new one always gets in.
MHD_Result admit(void* cls, const sockaddr* address, socklen_t length) {
    HttpServer::Context& context = contextOf(cls);
    const uint32_t peer = address != nullptr && address->sa_family == AF_INET && length >= sizeof(sockaddr_in)
                              ? ntohl(reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr)
                              : 0;
    size_t all = 0;
    size_t own = 0;
    Tracked* oldestOwn = nullptr;
    Tracked* oldestSilent = nullptr;
    Tracked* oldest = nullptr;
    for (Tracked& tracked : context.connections) {
        if (tracked.closing) continue;
        ++all;
        if (oldest == nullptr) oldest = &tracked;
        if (oldestSilent == nullptr && !tracked.lineSeen) oldestSilent = &tracked;
        if (tracked.address == peer) {
            ++own;
            if (oldestOwn == nullptr) oldestOwn = &tracked;
        }
    }
    if (own >= HttpServer::kConnectionsPerAddress && oldestOwn != nullptr) {
        closeTracked(*oldestOwn);
        return MHD_YES;
    }
    if (all >= HttpServer::kConnectionLimit) closeTracked(oldestSilent != nullptr ? *oldestSilent : *oldest);
    return MHD_YES;
}

void noteConnection(void* cls, MHD_Connection* connection, void** socketContext,
                    MHD_ConnectionNotificationCode code) {
    HttpServer::Context& context = contextOf(cls);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
        Tracked tracked;
        const MHD_ConnectionInfo* fd = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
        const MHD_ConnectionInfo* client = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
        tracked.fd = fd != nullptr ? fd->connect_fd : -1;
        if (client != nullptr && client->client_addr != nullptr && client->client_addr->sa_family == AF_INET) {
            tracked.address = ntohl(reinterpret_cast<const sockaddr_in*>(client->client_addr)->sin_addr.s_addr);
        }
        tracked.roundStart = now();
        try {
            context.connections.push_back(tracked);
            *socketContext = &context.connections.back();
        } catch (...) {
            // Untracked, it keeps only the daemon's own bounds.
            *socketContext = nullptr;
        }
        return;
    }
    const auto* gone = static_cast<const Tracked*>(*socketContext);
    if (gone == nullptr) return;
    context.connections.remove_if([gone](const Tracked& tracked) { return &tracked == gone; });
    *socketContext = nullptr;
}

// The request line has come.
void* noteRequestLine(void*, const char*, MHD_Connection* connection) {
    if (Tracked* tracked = trackedOf(connection)) tracked->lineSeen = true;
    return nullptr;
}

// The answer went: the next request is paced from now.
void noteCompleted(void*, MHD_Connection* connection, void**, MHD_RequestTerminationCode) {
    Tracked* tracked = trackedOf(connection);
    if (tracked == nullptr) return;
    tracked->roundStart = now();
    tracked->fresh = false;
    tracked->lineSeen = false;
    tracked->headerSeen = false;
}

// Closes the connections that fell behind the pace of a request.
void enforcePace(HttpServer::Context& context) {
    const int64_t at = now();
    for (Tracked& tracked : context.connections) {
        if (tracked.closing || tracked.headerSeen) continue;
        const int64_t lineDue = tracked.fresh ? HttpServer::kFirstLineMilliseconds
                                              : int64_t{HttpServer::kIdleSeconds} * 1000 +
                                                    HttpServer::kFirstLineMilliseconds;
        const int64_t headerDue = (tracked.fresh ? 0 : int64_t{HttpServer::kIdleSeconds} * 1000) +
                                  HttpServer::kHeaderMilliseconds;
        const int64_t since = at - tracked.roundStart;
        if ((!tracked.lineSeen && since > lineDue) || since > headerDue) closeTracked(tracked);
    }
}

// The server's thread. Never throws.
void serve(HttpServer::Context& context) {
    try {
        while (!context.stopping.load()) {
            MHD_run_wait(context.daemon, HttpServer::kPaceStepMilliseconds);
            enforcePace(context);
        }
    } catch (...) {
        // Nothing may escape a thread; the pages go quiet until the next start.
    }
}

MHD_Result queue(MHD_Connection* connection, const HttpReply& reply) {
    MHD_Response* response =
        MHD_create_response_from_buffer(reply.body.size(), const_cast<char*>(reply.body.data()), MHD_RESPMEM_MUST_COPY);
    if (response == nullptr) return MHD_NO;
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, reply.contentType.c_str());
    for (const auto& [name, value] : reply.headers) MHD_add_response_header(response, name.c_str(), value.c_str());
    const MHD_Result result = MHD_queue_response(connection, static_cast<unsigned>(reply.status), response);
    MHD_destroy_response(response);
    return result;
}

// Answers at the first call, before any body is read: nothing served here takes one.
MHD_Result answer(void* cls, MHD_Connection* connection, const char* url, const char* method, const char*,
                  const char*, size_t*, void**) {
    if (Tracked* tracked = trackedOf(connection)) tracked->headerSeen = true;
    HttpReply reply;
    try {
        reply = static_cast<const HttpServer::Context*>(cls)->handler(method != nullptr ? method : "",
                                                                       url != nullptr ? url : "");
    } catch (...) {
        // Nothing may escape into the library's thread.
        reply = HttpReply();
        reply.status = MHD_HTTP_INTERNAL_SERVER_ERROR;
        reply.body = "Internal error\n";
    }
    return queue(connection, reply);
}

// A listening socket on the address, close-on-exec; -1 and the errno on failure.
int listenOn(uint32_t address, uint16_t port, int& error) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        error = errno;
        return -1;
    }
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_addr.s_addr = htonl(address);
    where.sin_port = htons(port);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&where), sizeof where) != 0 || ::listen(fd, SOMAXCONN) != 0) {
        error = errno;
        ::close(fd);
        return -1;
    }
    return fd;
}

uint16_t boundPort(int fd) {
    sockaddr_in where{};
    socklen_t length = sizeof where;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&where), &length) != 0) return 0;
    return ntohs(where.sin_port);
}

// Whether the descriptor still names a listening socket on the port.
bool listensOn(int fd, uint16_t port) {
    int listening = 0;
    socklen_t length = sizeof listening;
    return ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) == 0 && listening != 0 &&
           boundPort(fd) == port;
}

}  // namespace

HttpServer::HttpServer(Waiting waiting) : waiting_(waiting) {}

HttpServer::~HttpServer() { stop(); }

int HttpServer::start(uint32_t address, uint16_t port, HttpHandler handler) {
    stop();
    MutexLock hold(mutex_);
    int error = 0;
    const int fd = listenOn(address, port, error);
    if (fd < 0) return error;
    const uint16_t bound = boundPort(fd);
    auto context = std::make_unique<Context>();
    context->handler = std::move(handler);
    errno = 0;
    // The daemon's own bounds lie beyond the server's, which it keeps by
    // closing old connections for new ones: a connection closed for another
    // still counts there until the daemon's next look. A connection idle
    // for the time-out is closed too. Epoll keeps the thread's cost flat in
    // the number of connections that try; the library's poll needs its own
    // thread, so harnesses that ask for it get select, which notices a
    // closed peer at once as well.
    MHD_Daemon* daemon = MHD_start_daemon(
        waiting_ == Waiting::Epoll ? MHD_USE_EPOLL : MHD_NO_FLAG, 0, &admit, context.get(), &answer, context.get(),
        MHD_OPTION_LISTEN_SOCKET, fd, MHD_OPTION_CONNECTION_LIMIT, kConnectionLimit * 2, MHD_OPTION_CONNECTION_TIMEOUT, kIdleSeconds,
        MHD_OPTION_NOTIFY_CONNECTION, &noteConnection, context.get(), MHD_OPTION_URI_LOG_CALLBACK, &noteRequestLine,
        context.get(), MHD_OPTION_NOTIFY_COMPLETED, &noteCompleted, context.get(), MHD_OPTION_END);
    if (daemon == nullptr) {
        error = errno != 0 ? errno : EIO;
        // The library closes the socket on some of its failure paths and not
        // on others; a number it released may already be someone else's.
        if (listensOn(fd, bound)) ::close(fd);
        return error;
    }
    context->daemon = daemon;
    try {
        thread_ = std::thread([raw = context.get()] { serve(*raw); });
    } catch (const std::exception&) {
        // No thread (std::system_error) or no memory for its state.
        MHD_stop_daemon(daemon);
        return EAGAIN;
    }
    daemon_ = daemon;
    context_ = std::move(context);
    port_ = bound;
    return 0;
}

void HttpServer::stop() {
    MutexLock hold(mutex_);
    if (daemon_ == nullptr) return;
    // The server's thread ends within a step; then the daemon, which closes
    // the listening socket.
    context_->stopping.store(true);
    if (thread_.joinable()) thread_.join();
    MHD_stop_daemon(daemon_);
    daemon_ = nullptr;
    context_.reset();
    port_ = 0;
}

bool HttpServer::isRunning() const {
    MutexLock hold(mutex_);
    return daemon_ != nullptr;
}

uint16_t HttpServer::port() const {
    MutexLock hold(mutex_);
    return port_;
}

}  // namespace Ulmaro::Platform
