/*
 * Serves the monitoring pages over an HTTP server that can be started, moved and stopped at
 * runtime, and parses the settings that choose its address and extra pages. apply parses
 * "ADDRESS:PORT", binds a new server before dropping the old one, and registers reply as its
 * request handler. reply looks up a page of setPages and otherwise hands /metrics and /health to
 * answer. Two locks are kept apart: mutex_ guards the server and its setting, and pagesMutex_
 * guards the page table; a request takes only pagesMutex_.
 */
#include "server/MetricsEndpoint.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "common/AddressBlocks.h"
#include "common/MetricsRegistry.h"
#include "common/ServerMetrics.h"
#include "platform/ErrorText.h"
#include "platform/MutexLock.h"

namespace Ulmaro {

namespace {

// A decimal number of at most maxDigits digits, nothing else.
bool readNumber(const std::string& text, size_t maxDigits, uint32_t& value) {
    // At most maxDigits digits keeps the value inside uint32_t. With 5 digits the largest is
    // 99999, which the caller then checks against 65535.
    if (text.empty() || text.size() > maxDigits) return false;
    value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<uint32_t>(c - '0');
    }
    return true;
}

Platform::HttpReply plainReply(int status, const std::string& body) {
    Platform::HttpReply result;
    result.status = status;
    result.body = body;
    return result;
}

// 405 for a method other than GET and HEAD; otherwise an empty 200 to fill in.
Platform::HttpReply notReadable(const std::string& method) {
    if (method == "GET" || method == "HEAD") return plainReply(200, "");
    Platform::HttpReply refused = plainReply(405, "Only GET and HEAD\n");
    refused.headers.emplace_back("Allow", "GET, HEAD");
    return refused;
}

}  // namespace

bool MetricsEndpoint::parseListen(const std::string& text, uint32_t& address, uint16_t& port, std::string& reason) {
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos) {
        reason = "\"" + text + "\" is not ADDRESS:PORT";
        return false;
    }
    const std::string host = text.substr(0, colon);
    uint32_t number = 0;
    if (!readNumber(text.substr(colon + 1), 5, number) || number > 65535) {
        reason = "\"" + text.substr(colon + 1) + "\" is not a port";
        return false;
    }
    uint32_t parsed = 0;
    if (!AddressBlocks::parseAddress(host, parsed)) {
        reason = "\"" + host + "\" is not an IPv4 address";
        return false;
    }
    address = parsed;
    port = static_cast<uint16_t>(number);
    return true;
}

std::string MetricsEndpoint::defaultListen(uint16_t serverPort) {
    const uint32_t port = serverPort == 0 || serverPort == 65535 ? 0 : serverPort + 1u;
    return "127.0.0.1:" + std::to_string(port);
}

bool MetricsEndpoint::parsePages(const std::string& text, std::vector<std::string>& pages, std::string& reason) {
    std::vector<std::string> names;
    std::string name;
    for (size_t i = 0; i <= text.size(); ++i) {
        // A comma past the end flushes the last name, so "clients connections" and
        // "clients,,connections" both give both names. Repeats are kept once, in the order first
        // seen.
        const char c = i < text.size() ? text[i] : ',';
        if (c == ',' || c == ' ' || c == '\t') {
            if (name.empty()) continue;
            if (name != "clients" && name != "connections") {
                reason = "\"" + name + "\" is no page: clients, connections";
                return false;
            }
            if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
            name.clear();
        } else {
            name += c;
        }
    }
    pages = std::move(names);
    return true;
}

MetricsEndpoint::MetricsEndpoint(std::shared_ptr<ServerMetrics> metrics, Platform::HttpServer::Waiting waiting)
    : metrics_(std::move(metrics)), waiting_(waiting) {}

void MetricsEndpoint::setPages(std::map<std::string, Page> pages) {
    Platform::MutexLock hold(pagesMutex_);
    pages_ = std::move(pages);
}

Platform::HttpReply MetricsEndpoint::reply(const std::string& method, const std::string& path) const {
    Page page;
    // A wrong path is answered with every page that is on.
    std::vector<std::string> served{"/metrics", "/health"};
    {
        Platform::MutexLock hold(pagesMutex_);
        const auto found = pages_.find(path);
        if (found != pages_.end()) page = found->second;
        // The paths are gathered under the same lock as the lookup, so the 404 text matches the
        // table this request saw.
        for (const auto& [name, unused] : pages_) served.push_back(name);
    }
    // Without a page, any path except /metrics and /health gets the 404 naming every path; those
    // two go to answer.
    if (!page && path != "/metrics" && path != "/health") return notFound(served);
    if (!page) return answer(method, path);
    Platform::HttpReply result = notReadable(method);
    if (result.status != 200) return result;
    // The page function runs outside the lock, so a slow page does not hold up setPages or other
    // lookups.
    result.body = page();
    result.contentType = kJsonType;
    return result;
}

Platform::HttpReply MetricsEndpoint::notFound(const std::vector<std::string>& served) {
    std::string text = "Not found: try ";
    for (size_t i = 0; i < served.size(); ++i) {
        // Joins with commas, and "or" before the last: three paths give "Not found: try /metrics,
        // /health or /clients".
        if (i > 0) text += i + 1 == served.size() ? " or " : ", ";
        text += served[i];
    }
    return plainReply(404, text + "\n");
}

Platform::HttpReply MetricsEndpoint::answer(const std::string& method, const std::string& path) const {
    // answer checks the path itself, since it can be called without reply.
    if (path != "/metrics" && path != "/health") return notFound({"/metrics", "/health"});
    if (Platform::HttpReply refused = notReadable(method); refused.status != 200) return refused;
    if (path == "/health") {
        // Any healthy value other than 1 gives 503.
        return metrics_->healthy().value() == 1 ? plainReply(200, "OK\n") : plainReply(503, "Unhealthy\n");
    }
    Platform::HttpReply page = plainReply(200, metrics_->registry().render());
    page.contentType = MetricsRegistry::kContentType;
    return page;
}


std::string MetricsEndpoint::apply(const std::string& listen) {
    Platform::MutexLock hold(mutex_);
    // An empty setting switches the endpoint off and forgets the setting, so the next nonempty one
    // starts afresh.
    if (listen.empty()) {
        server_.reset();
        setting_.clear();
        return std::string();
    }
    // Compared as text: a different spelling of the same address counts as a move and binds again.
    if (server_ && listen == setting_) return std::string();
    uint32_t address = 0;
    uint16_t port = 0;
    std::string reason;
    if (!parseListen(listen, address, port, reason)) return reason;
    // The new address is bound before the old one lets go, so a failed move
    // loses nothing (the same port on another address is such a failure).
    auto fresh = std::make_unique<Platform::HttpServer>(waiting_);
    // The handler captures this, so the server must not outlive the endpoint; apply and stop reset
    // it under mutex_.
    const int error = fresh->start(address, port, [this](const std::string& method, const std::string& path) {
        return reply(method, path);
    });
    // On failure server_ and setting_ are untouched, so the old server keeps serving and the
    // caller gets the reason.
    if (error != 0) return listen + ": " + Platform::errorDescription(error);
    server_ = std::move(fresh);
    setting_ = listen;
    return std::string();
}

void MetricsEndpoint::stop() {
    Platform::MutexLock hold(mutex_);
    server_.reset();
    setting_.clear();
}

std::string MetricsEndpoint::listening() const {
    Platform::MutexLock hold(mutex_);
    if (!server_) return std::string();
    return setting_.substr(0, setting_.rfind(':') + 1) + std::to_string(server_->port());
}

}  // namespace Ulmaro
