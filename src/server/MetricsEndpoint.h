#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/ServerMetrics.h"
#include "platform/HttpServer.h"
#include "platform/Mutex.h"

namespace Ulmaro {

// The server's monitoring pages over HTTP: GET /metrics (every series of
// the server's metrics in the Prometheus text format) and
// GET /health (200 while the watchdog's last look found the core healthy,
// else 503). Served on "metrics.listen", "ADDRESS:PORT" with an IPv4
// address; by default next to the server's port on the loopback address;
// "" switches it off. The pages that "metrics.pages" names ("clients",
// "connections") are served beside them, as JSON: none by default, since
// the address may face another host.
//
// One per core; apply and stop take its lock and may be called from any
// thread (the supervisor's, a reconfiguring connection's).
class MetricsEndpoint {
public:
    static constexpr char kJsonType[] = "application/json; charset=utf-8";

    // The text of a page, made at each request.
    using Page = std::function<std::string()>;

    // Reads "ADDRESS:PORT" (dotted IPv4, port 0 to 65535). False and the
    // reason when the text is not one.
    static bool parseListen(const std::string& text, uint32_t& address, uint16_t& port, std::string& reason);
    // "127.0.0.1:<server port + 1>"; port 0 (the system's choice) for a server
    // port of 0 or 65535.
    static std::string defaultListen(uint16_t serverPort);
    // Reads the names of "metrics.pages": "clients" and "connections",
    // separated by commas or blanks; "" for none. False and the reason for
    // any other name.
    static bool parsePages(const std::string& text, std::vector<std::string>& pages, std::string& reason);
    // Shows the metrics given.
    // waiting: how its HTTP server waits (see HttpServer).
    explicit MetricsEndpoint(std::shared_ptr<ServerMetrics> metrics,
                             Platform::HttpServer::Waiting waiting = Platform::HttpServer::Waiting::Epoll);
    MetricsEndpoint(const MetricsEndpoint&) = delete;
    MetricsEndpoint& operator=(const MetricsEndpoint&) = delete;

    // Serves on the setting: starts, keeps what serves there already, moves
    // or ("") stops. "" on success, else why not; a failed move keeps the
    // old address serving.
    std::string apply(const std::string& listen);
    void stop();
    // "ADDRESS:PORT" as bound (the chosen port for port 0), "" when off.
    std::string listening() const;
    // The pages served beside /metrics and /health, by path ("/clients");
    // replaces the ones before.
    void setPages(std::map<std::string, Page> pages);
    // The answer to one request: a page of setPages, else answer().
    Platform::HttpReply reply(const std::string& method, const std::string& path) const;
    // The answer to one request for /metrics or /health.
    Platform::HttpReply answer(const std::string& method, const std::string& path) const;

private:
    // 404, naming the paths served.
    static Platform::HttpReply notFound(const std::vector<std::string>& served);

    const std::shared_ptr<ServerMetrics> metrics_;
    const Platform::HttpServer::Waiting waiting_;
    // Guards pages_.
    mutable Platform::Mutex pagesMutex_;
    std::map<std::string, Page> pages_ GUARDED_BY(pagesMutex_);
    // Guards server_ and setting_.
    mutable Platform::Mutex mutex_;
    // Empty while off.
    std::unique_ptr<Platform::HttpServer> server_ GUARDED_BY(mutex_);
    // The setting the server runs on, as configured.
    std::string setting_ GUARDED_BY(mutex_);
};

}  // namespace Ulmaro
