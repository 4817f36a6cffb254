// Feeds arbitrary bytes, as a peer would send them, to the dispatch loop of
// a session shaped like the server's: the three openers nesting a loop, the
// end of a log bracket going on, a handler that reads a string, and the
// requests every session answers (ping, version, date, the start of a job
// reading a scalar). Every input must end the loop with an
// exception or a handler's false, never crash, hang or overflow the stack,
// and leave no descriptor open. The peer is in memory: a socket pair and a
// peer thread per input cost more than the dispatch itself.
#include <dirent.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include "FuzzSupport.h"
#include "common/Exception.h"
#include "logger/ConfReader.h"
#include "network/Protocol.h"
#include "network/ProtocolSettings.h"
#include "network/Session.h"
#include "network/SocketHandle.h"

namespace {

using UlmaroFuzz::InstantClock;
using UlmaroFuzz::ScriptedNetwork;

// A session whose table is shaped like the server's; the ping, version and
// date requests are the ones every session answers.
class ServerShapedSession : public Ulmaro::Session {
public:
    ServerShapedSession(Ulmaro::Protocol& protocol, std::shared_ptr<const Ulmaro::ProtocolSettings> settings,
                        Ulmaro::SmartPointer<Ulmaro::ConfReader> configuration)
        : Session(protocol, std::move(settings)), configuration_(std::move(configuration)) {}

protected:
    const HandlerEntry* findHandler(const std::string& key) const override {
        static const std::map<std::string, HandlerEntry> kTable = {
            {"FL_TR_BEG_REQ", {static_cast<Handler>(&ServerShapedSession::openVersion1), false}},
            {"FL_TR_BG2_REQ", {static_cast<Handler>(&ServerShapedSession::openVersion2), false}},
            {"FL_CL_LG_BREQ", {static_cast<Handler>(&ServerShapedSession::openLog), false}},
            {"FL_CL_LG_EREQ", {static_cast<Handler>(&ServerShapedSession::closeLog), false}},
            {"FL_TR_END_REQ", {static_cast<Handler>(&ServerShapedSession::closeTransfer), false}},
            {"CLIENT_INFO__", {static_cast<Handler>(&ServerShapedSession::readString), false}},
        };
        const auto found = kTable.find(key);
        return found != kTable.end() ? &found->second : Session::findHandler(key);
    }
    Ulmaro::SmartPointer<Ulmaro::ConfReader> configuration() const override { return configuration_; }

private:
    bool nest(const char* reply) {
        protocol().sendType(reply);
        handleMessages();
        return false;
    }
    bool openVersion1(const char*) {
        setProtocolVersion(1);
        return nest("FL_TR_BEG_ACK");
    }
    bool openVersion2(const char*) {
        setProtocolVersion(2);
        return nest("FL_TR_BG2_ACK");
    }
    bool openLog(const char*) { return nest("FL_CL_LG_BACK"); }
    // Does not end its loop, as the server's does not.
    bool closeLog(const char*) {
        protocol().sendType("FL_CL_LG_EACK");
        return true;
    }
    bool closeTransfer(const char*) {
        protocol().sendType("FL_TR_END_ACK");
        return false;
    }
    bool readString(const char*) {
        protocol().receiveString();
        return true;
    }

    const Ulmaro::SmartPointer<Ulmaro::ConfReader> configuration_;
};

struct Setting {
    Setting() {
        Ulmaro::Platform::installClock(&clock);
        Ulmaro::Platform::installNetwork(&network);
        const UlmaroFuzz::QuietLogging& quiet = UlmaroFuzz::quietLogging(5);
        log = quiet.log;
        // An empty configuration: the version request answers "UNKNOWN".
        configuration = Ulmaro::SmartPointer<Ulmaro::ConfReader>(new Ulmaro::ConfReader(quiet.centre));
    }

    InstantClock clock;
    ScriptedNetwork network;
    Ulmaro::ProtocolLog log;
    Ulmaro::SmartPointer<Ulmaro::ConfReader> configuration;
    const std::shared_ptr<const Ulmaro::ProtocolSettings> settings = std::make_shared<Ulmaro::ProtocolSettings>();
};

Setting& setting() {
    static Setting* instance = new Setting();
    return *instance;
}

int openDescriptors() {
    DIR* directory = ::opendir("/proc/self/fd");
    if (directory == nullptr) std::abort();
    int count = 0;
    while (::readdir(directory) != nullptr) ++count;
    ::closedir(directory);
    return count;
}

}  // namespace

int UlmaroFuzz::fuzzInput(const uint8_t* data, size_t size) {
    Setting& s = setting();
    const int before = openDescriptors();
    s.network.script(data, size);
    {
        Ulmaro::SocketHandle socket(s.log);
        socket.setSocket(ScriptedNetwork::kSocket);
        socket.setHost("fuzz");
        Ulmaro::Protocol protocol(&socket);
        ServerShapedSession session(protocol, s.settings, s.configuration);
        try {
            session.handleMessages();
        } catch (const Ulmaro::Exception&) {
            // How a conversation with a bad peer ends.
        }
    }
    if (openDescriptors() != before) std::abort();
    return 0;
}
