#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "common/SmartPointer.h"
#include "logger/ConfReader.h"
#include "logger/LogCommons.h"
#include "logger/LoggerUnit.h"
#include "network/PeerAccess.h"
#include "network/ProtocolHandler.h"
#include "network/SocketHandle.h"
#include "support/ConfText.h"
#include "support/LogCapture.h"
#include "support/SocketPair.h"
#include "support/TempDir.h"

namespace UlmaroTest {

constexpr int32_t kProtocolModule = 3;

// The protocol side of one test: its logger (module 3) captured, and a
// configuration reader over the given "protocol.network" entries. Both are
// released again at the end, as a core's shutdown does.
class ProtocolSetUp {
public:
    explicit ProtocolSetUp(const std::string& networkEntries = "")
        : reader_(new Ulmaro::ConfReader(log_.centre())) {
        Ulmaro::ProtocolHandler::setLogger(log_.makeUnit(kProtocolModule));
        rewrite(networkEntries);
        Ulmaro::ProtocolHandler::setConfReader(reader_);
    }
    // Replaces the "protocol.network" entries, and any others of the top level.
    void rewrite(const std::string& networkEntries, const std::string& otherEntries = "") {
        reader_->buildTree(dir_.write("server.conf",
                                      confGroup("protocol", confGroup("network", networkEntries)) + otherEntries));
    }
    const Ulmaro::SmartPointer<Ulmaro::ConfReader>& reader() const { return reader_; }
    ~ProtocolSetUp() {
        Ulmaro::ProtocolHandler::releaseConfReader();
        Ulmaro::ProtocolHandler::releaseLogger();
    }
    ProtocolSetUp(const ProtocolSetUp&) = delete;
    ProtocolSetUp& operator=(const ProtocolSetUp&) = delete;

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
};

// Puts the given allow lists in force for its lifetime ("" is everyone);
// everyone again at the end.
class ScopedAccessLists {
public:
    ScopedAccessLists(const std::string& allow, const std::string& controlAllow) {
        Ulmaro::NetworkSettings::AccessLists lists;
        std::string error;
        parsed_ = Ulmaro::AddressBlocks::parse(allow, lists.allow, error) &&
                  Ulmaro::AddressBlocks::parse(controlAllow, lists.controlAllow, error);
        Ulmaro::PeerAccess::apply(lists);
    }
    ~ScopedAccessLists() { Ulmaro::PeerAccess::apply(Ulmaro::NetworkSettings::AccessLists()); }
    ScopedAccessLists(const ScopedAccessLists&) = delete;
    ScopedAccessLists& operator=(const ScopedAccessLists&) = delete;

    bool parsed() const { return parsed_; }

private:
    bool parsed_ = false;
};

// A socket handle over an end of a pair, taking it over.
inline Ulmaro::SocketHandle* handleOver(int fd, const std::string& host = "peer") {
    auto* handle = new Ulmaro::SocketHandle();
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

}  // namespace UlmaroTest
