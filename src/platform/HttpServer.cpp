#include "platform/HttpServer.h"

#include <arpa/inet.h>
#include <cerrno>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "platform/MutexLock.h"

namespace Ulmaro::Platform {

struct HttpServer::Context {
    HttpHandler handler;
};

namespace {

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
    auto context = std::make_unique<Context>(Context{std::move(handler)});
    errno = 0;
    // A connection beyond either limit is closed at once; one idle for the
    // time-out is closed. Epoll keeps the thread's cost flat in the number
    // of connections that try.
    MHD_Daemon* daemon = MHD_start_daemon(
        waiting_ == Waiting::Epoll ? MHD_USE_EPOLL_INTERNAL_THREAD : MHD_USE_POLL_INTERNAL_THREAD, 0, nullptr, nullptr, &answer, context.get(), MHD_OPTION_LISTEN_SOCKET, fd,
        MHD_OPTION_CONNECTION_LIMIT, kConnectionLimit, MHD_OPTION_PER_IP_CONNECTION_LIMIT, kConnectionsPerAddress,
        MHD_OPTION_CONNECTION_TIMEOUT, kIdleSeconds, MHD_OPTION_END);
    if (daemon == nullptr) {
        error = errno != 0 ? errno : EIO;
        // The library closes the socket on some of its failure paths and not
        // on others; a number it released may already be someone else's.
        if (listensOn(fd, bound)) ::close(fd);
        return error;
    }
    daemon_ = daemon;
    context_ = std::move(context);
    port_ = bound;
    return 0;
}

void HttpServer::stop() {
    MutexLock hold(mutex_);
    if (daemon_ == nullptr) return;
    // Ends the server's thread and closes the listening socket.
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
