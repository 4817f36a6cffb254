#pragma once

#include <memory>
#include <string>

#include "common/FileException.h"
#include "common/ProtocolException.h"
#include "network/Protocol.h"
#include "network/ProtocolTestSupport.h"
#include "platform/Network.h"
#include "server/Core.h"
#include "server/ServerSession.h"
#include "support/SmallStack.h"
#include "support/SocketPair.h"

namespace UlmaroTest {

// One connection served by a session of the core on a thread of its own
// (a new session: its protocol version starts at 0) with a connection
// thread's stack, with the client's end for the test to play.
class ServedConnection {
public:
    // address and port: where the connection comes from, as the listener
    // records it (address 0: not recorded).
    ServedConnection(std::shared_ptr<Ulmaro::Core> core, const std::string& peer,
                     SocketPair::Kind kind = SocketPair::Kind::Tcp, uint32_t address = 0, uint16_t port = 0)
        : pair_(kind),
          server_(handleOver(pair_.releaseFirst(), peer, core->protocolLog())),
          client_(handleOver(pair_.releaseSecond(), "server")),
          clientSide_(std::make_unique<Ulmaro::Protocol>(client_.get())) {
        if (address != 0) server_->setAddress(Ulmaro::Platform::Ipv4Address{address, port});
        // On a stack of the size the listener gives a connection thread.
        serverThread_ = std::make_unique<Peer>([this, core = std::move(core)] {
            runOnConnectionStack([this, &core] {
                try {
                    Ulmaro::Protocol protocol(server_.get());
                    Ulmaro::ServerSession session(core, protocol);
                    session.handleMessages();
                } catch (const Ulmaro::ProtocolException& e) {
                    endCode_ = e.getCode();
                } catch (const Ulmaro::FileException& e) {
                    endCode_ = 1000 + e.getCode();
                }
            });
        });
    }
    ~ServedConnection() { finish(); }
    ServedConnection(const ServedConnection&) = delete;
    ServedConnection& operator=(const ServedConnection&) = delete;

    // Closes the client's end and waits for the server's side to end.
    void finish() {
        clientSide_.reset();
        client_.reset();
        if (serverThread_) serverThread_->join();
        serverThread_.reset();
        server_.reset();
    }

    Ulmaro::Protocol& client() { return *clientSide_; }
    Ulmaro::SocketHandle& clientSocket() { return *client_; }
    // -1 when the server's loop ended by itself; else the code of the
    // ProtocolException that ended it, or 1000 + a FileException's code.
    int32_t endCode() const { return endCode_; }

private:
    SocketPair pair_;
    std::unique_ptr<Ulmaro::SocketHandle> server_;
    std::unique_ptr<Ulmaro::SocketHandle> client_;
    std::unique_ptr<Ulmaro::Protocol> clientSide_;
    std::unique_ptr<Peer> serverThread_;
    int32_t endCode_ = -1;
};

}  // namespace UlmaroTest
