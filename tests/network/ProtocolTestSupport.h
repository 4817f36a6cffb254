#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "common/Exception.h"
#include "common/SmartPointer.h"
#include "cron/Cron.h"
#include "logger/ConfReader.h"
#include "logger/LogCommons.h"
#include "logger/LoggerUnit.h"
#include "network/Listener.h"
#include "network/Protocol.h"
#include "network/ProtocolLog.h"
#include "network/ProtocolSettings.h"
#include "network/Session.h"
#include "network/SocketHandle.h"
#include "support/ConfText.h"
#include "support/LogCapture.h"
#include "support/SocketPair.h"
#include "support/TempDir.h"

namespace UlmaroTest {

constexpr int32_t kProtocolModule = Ulmaro::LogCommons::MODULE_PROTOCOL;

// The protocol side of one test: its log (module 3) captured, a
// configuration reader over the given "protocol.network" entries, and the
// protocol settings the test puts in force (the server reads those from its
// configuration; here they are given as they are).
class ProtocolSetUp {
public:
    explicit ProtocolSetUp(const std::string& networkEntries = "",
                           const Ulmaro::ProtocolSettings& settings = Ulmaro::ProtocolSettings())
        : reader_(new Ulmaro::ConfReader(log_.centre())),
          unit_(log_.makeUnit(kProtocolModule)),
          settings_(std::make_shared<const Ulmaro::ProtocolSettings>(settings)) {
        rewrite(networkEntries);
    }
    // Replaces the "protocol.network" entries, and any others of the top
    // level and of "protocol".
    void rewrite(const std::string& networkEntries, const std::string& otherEntries = "",
                 const std::string& protocolEntries = "") {
        reader_->buildTree(dir_.write(
            "server.conf", confGroup("protocol", confGroup("network", networkEntries) + protocolEntries) + otherEntries));
    }
    // Puts the settings in force, as a reload does: each connection
    // accepted after it takes them.
    void use(const Ulmaro::ProtocolSettings& settings) {
        auto given = std::make_shared<const Ulmaro::ProtocolSettings>(settings);
        std::lock_guard<std::mutex> hold(settingsMutex_);
        settings_ = std::move(given);
    }
    ProtocolSetUp(const ProtocolSetUp&) = delete;
    ProtocolSetUp& operator=(const ProtocolSetUp&) = delete;

    const Ulmaro::SmartPointer<Ulmaro::ConfReader>& reader() const { return reader_; }
    // Where everything of the test logs.
    Ulmaro::ProtocolLog protocolLog() const { return Ulmaro::ProtocolLog(unit_); }
    // The settings in force.
    std::shared_ptr<const Ulmaro::ProtocolSettings> settings() const {
        std::lock_guard<std::mutex> hold(settingsMutex_);
        return settings_;
    }
    // The server the test's batch senders upload to (none until given).
    void sendTo(const std::string& host, uint16_t port) {
        std::lock_guard<std::mutex> hold(settingsMutex_);
        upstreamHost_ = host;
        upstreamPort_ = port;
    }
    Ulmaro::Protocol::Upstream upstream() const {
        std::lock_guard<std::mutex> hold(settingsMutex_);
        return {protocolLog(), upstreamHost_, upstreamPort_};
    }

    const LogCapture& log() const { return log_; }
    LogCapture& log() { return log_; }
    bool hasError(int32_t number) const { return log_.hasCoded(Ulmaro::LogCommons::ERROR, kProtocolModule, number); }
    std::vector<std::string> errorParameters(int32_t number) const {
        return log_.parametersOf(Ulmaro::LogCommons::ERROR, kProtocolModule, number);
    }

private:
    LogCapture log_;
    TempDir dir_;
    Ulmaro::SmartPointer<Ulmaro::ConfReader> reader_;
    Ulmaro::SmartPointer<Ulmaro::LoggerUnit> unit_;
    // A listener's thread reads the settings while the test puts others in force.
    mutable std::mutex settingsMutex_;  // guards settings_, upstreamHost_, upstreamPort_
    std::shared_ptr<const Ulmaro::ProtocolSettings> settings_;
    std::string upstreamHost_;
    uint16_t upstreamPort_ = 0;
};

// The settings with the given access lists ("" is everyone).
inline std::shared_ptr<const Ulmaro::ProtocolSettings> settingsWithLists(const std::string& allow,
                                                                          const std::string& controlAllow,
                                                                          bool* parsed = nullptr) {
    Ulmaro::ProtocolSettings settings;
    std::string error;
    const bool ok = Ulmaro::AddressBlocks::parse(allow, settings.access.allow, error) &&
                    Ulmaro::AddressBlocks::parse(controlAllow, settings.access.controlAllow, error);
    if (parsed != nullptr) *parsed = ok;
    return std::make_shared<const Ulmaro::ProtocolSettings>(settings);
}

// A socket handle over an end of a pair, taking it over, logging where given.
inline Ulmaro::SocketHandle* handleOver(int fd, const std::string& host = "peer",
                                        Ulmaro::ProtocolLog log = Ulmaro::ProtocolLog()) {
    auto* handle = new Ulmaro::SocketHandle(std::move(log));
    handle->setSocket(fd);
    handle->setHost(host);
    return handle;
}

// The big-endian bytes of a scalar.
inline std::string scalarBytes(uint32_t value) {
    return std::string{static_cast<char>(value >> 24), static_cast<char>(value >> 16), static_cast<char>(value >> 8),
                       static_cast<char>(value)};
}

// A string as the wire carries it.
inline std::string stringBytes(const std::string& text) {
    return scalarBytes(static_cast<uint32_t>(text.size())) + text;
}

// Runs the peer's side on a thread of its own and joins it at the end.
class Peer {
public:
    explicit Peer(std::function<void()> body) : thread_(std::move(body)) {}
    ~Peer() { join(); }
    void join() {
        if (thread_.joinable()) thread_.join();
    }

private:
    std::thread thread_;
};

// A handler of a test's session: called with the session and the tag
// received; true lets its loop go on.
using TestHandler = std::function<bool(Ulmaro::Session& session, const char* tag)>;
using TestHandlers = std::map<std::string, TestHandler>;

// A session with the requests every server answers and the test's own
// handlers (which win), over an optional cron, configuration directory and the
// test's reactions to the requests to reconfigure and restart.
class TestSession : public Ulmaro::Session {
public:
    struct Server {
        TestHandlers handlers;
        Ulmaro::SmartPointer<Ulmaro::Cron> cron;
        // The server's configuration directory; none: not configured.
        std::optional<std::string> confDirectory;
        std::function<void()> reload;
        std::function<void()> restart;
    };

    TestSession(Ulmaro::Protocol& protocol, std::shared_ptr<const Ulmaro::ProtocolSettings> settings,
                std::shared_ptr<const Server> server)
        : Session(protocol, std::move(settings)), server_(std::move(server)) {}

protected:
    const HandlerEntry* findHandler(const std::string& key) const override {
        static const HandlerEntry kTestEntry{static_cast<Handler>(&TestSession::callTest), false};
        if (server_->handlers.count(key) != 0) return &kTestEntry;
        return Session::findHandler(key);
    }
    Ulmaro::SmartPointer<Ulmaro::Cron> cron() const override { return server_->cron; }
    std::optional<std::string> confDirectory() const override { return server_->confDirectory; }
    void requestReload() override {
        if (server_->reload) {
            server_->reload();
        } else {
            Session::requestReload();
        }
    }
    void requestRestart() override {
        if (server_->restart) {
            server_->restart();
        } else {
            Session::requestRestart();
        }
    }

private:
    // The test's handler of the tag, or of the fallback key for a tag without one.
    bool callTest(const char* tag) {
        auto found = server_->handlers.find(tag);
        if (found == server_->handlers.end()) found = server_->handlers.find(Ulmaro::kDefaultHandlerKey);
        return found->second(*this, tag);
    }

    const std::shared_ptr<const Server> server_;
};

// Serves one conversation on a thread of its own with a test session; the
// code of the ProtocolException that ended it, or -1 when its loop ended by itself.
class ServedSession {
public:
    ServedSession(Ulmaro::SocketHandle* socket, std::shared_ptr<const Ulmaro::ProtocolSettings> settings,
                  std::shared_ptr<const TestSession::Server> server)
        : socket_(socket), thread_([this, settings = std::move(settings), server = std::move(server)] {
              Ulmaro::Protocol protocol(socket_.get());
              TestSession session(protocol, settings, server);
              try {
                  session.handleMessages();
              } catch (const Ulmaro::Exception& e) {
                  endCode_ = e.getCode();
              }
          }) {}
    ~ServedSession() { join(); }
    void join() { thread_.join(); }
    int32_t endCode() const { return endCode_; }

private:
    std::unique_ptr<Ulmaro::SocketHandle> socket_;
    int32_t endCode_ = -1;
    Peer thread_;
};

// A listener whose connections are served by test sessions.
inline std::shared_ptr<Ulmaro::Listener> makeTestListener(const ProtocolSetUp& setUp,
                                                           std::shared_ptr<const TestSession::Server> server,
                                                           Ulmaro::Listener::SettingsSource settings = nullptr,
                                                           Ulmaro::Listener::TlsSource tls = nullptr) {
    if (!settings) settings = [&setUp] { return setUp.settings(); };
    Ulmaro::Listener::SettingsSource source = settings;
    return std::make_shared<Ulmaro::Listener>(
        setUp.protocolLog(), source,
        [source, server](Ulmaro::Protocol& protocol) -> std::unique_ptr<Ulmaro::Session> {
            return std::make_unique<TestSession>(protocol, source(), server);
        },
        std::move(tls));
}

}  // namespace UlmaroTest
