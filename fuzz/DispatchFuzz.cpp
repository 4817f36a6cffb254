// Feeds arbitrary bytes, as a peer would send them, to the dispatch loop with
// a table shaped like the server's: the three openers nesting a loop, the end
// of a log bracket going on, handlers that read a string or a scalar, and the
// ping, version and date requests. Every input must end the loop with an
// exception or a handler's false, never crash, hang or overflow the stack,
// and leave no descriptor open. The peer is in memory: a socket pair and a
// peer thread per input cost more than the dispatch itself.
#include <dirent.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "FuzzSupport.h"
#include "common/Exception.h"
#include "logger/ConfReader.h"
#include "network/HandlerMap.h"
#include "network/Protocol.h"
#include "network/ProtocolHandler.h"
#include "network/SocketHandle.h"

namespace {

using UlmaroFuzz::InstantClock;
using UlmaroFuzz::ScriptedNetwork;

bool nest(Ulmaro::Protocol* protocol, const char* reply, const char* peer) {
    protocol->sendType(reply);
    protocol->handleMessages(peer, protocol->getHandlerMap());
    return false;
}

std::shared_ptr<const Ulmaro::HandlerMap> serverShapedTable() {
    using Ulmaro::Protocol;
    Ulmaro::HandlerMap handlers;
    handlers["FL_TR_BEG_REQ"] = [](Protocol* p, const char*, const char* peer) { return nest(p, "FL_TR_BEG_ACK", peer); };
    handlers["FL_TR_BG2_REQ"] = [](Protocol* p, const char*, const char* peer) { return nest(p, "FL_TR_BG2_ACK", peer); };
    handlers["FL_CL_LG_BREQ"] = [](Protocol* p, const char*, const char* peer) { return nest(p, "FL_CL_LG_BACK", peer); };
    // Does not end its loop, as the server's does not.
    handlers["FL_CL_LG_EREQ"] = [](Protocol* p, const char*, const char*) {
        p->sendType("FL_CL_LG_EACK");
        return true;
    };
    handlers["FL_TR_END_REQ"] = [](Protocol* p, const char*, const char*) {
        p->sendType("FL_TR_END_ACK");
        return false;
    };
    handlers["CLIENT_INFO__"] = [](Protocol* p, const char*, const char*) {
        p->receiveString();
        return true;
    };
    handlers["CMD_ST_NR_REQ"] = [](Protocol* p, const char*, const char*) {
        p->receiveScalar();
        return true;
    };
    handlers["PING_REQ_____"] = &Ulmaro::ProtocolHandler::handlePing;
    handlers["CMD_VRGET_REQ"] = &Ulmaro::ProtocolHandler::handleVersionRequest;
    handlers["CMD_DAGET_REQ"] = &Ulmaro::ProtocolHandler::handleDateRequest;
    return std::make_shared<const Ulmaro::HandlerMap>(std::move(handlers));
}

struct Setting {
    Setting() {
        Ulmaro::Platform::installClock(&clock);
        Ulmaro::Platform::installNetwork(&network);
        const Ulmaro::SmartPointer<Ulmaro::LoggerCentre> centre = UlmaroFuzz::installQuietProtocolLogger(5);
        // An empty configuration: the version request answers "UNKNOWN".
        Ulmaro::ProtocolHandler::setConfReader(
            Ulmaro::SmartPointer<Ulmaro::ConfReader>(new Ulmaro::ConfReader(centre)));
        handlers = serverShapedTable();
    }

    InstantClock clock;
    ScriptedNetwork network;
    std::shared_ptr<const Ulmaro::HandlerMap> handlers;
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

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Setting& s = setting();
    const int before = openDescriptors();
    s.network.script(data, size);
    {
        Ulmaro::SocketHandle socket;
        socket.setSocket(ScriptedNetwork::kSocket);
        socket.setHost("fuzz");
        Ulmaro::Protocol protocol(&socket);
        try {
            protocol.run(s.handlers, &socket);
        } catch (const Ulmaro::Exception&) {
            // How a conversation with a bad peer ends.
        }
    }
    if (openDescriptors() != before) std::abort();
    return 0;
}
