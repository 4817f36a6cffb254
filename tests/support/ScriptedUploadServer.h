#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/Exception.h"
#include "network/Protocol.h"
#include "network/SocketHandle.h"
#include "support/SocketPair.h"
#include "support/TempDir.h"

namespace UlmaroTest {

// How the scripted server answers one offer.
enum class Reaction {
    Take,        // "FL_GO_ON_____", the file, "FL_ACKNOWLEDZ"
    Refuse,      // "FL_DO_NOT_SND"
    WrongOffer,  // neither answer to the offer
    Fail,        // the file, then "FL_FAILED____"
    WrongReply,  // the file, then neither answer
    Nack,        // version 1: the file answered "ERROR", then "FL_ACKNOWLEDZ"
    Vanish,      // "FL_GO_ON_____", then the connection closes (a server killed)
};

struct Script {
    bool knowsVersion2 = true;
    std::vector<Reaction> reactions;  // per offer, counted over all connections; Take beyond the list
    int32_t connections = 1;          // served one after the other
};

// A server on a loopback port of its own that speaks the upload
// conversation by its script and keeps what it took. Header-only, for the
// test programs that link the protocol library.
class ScriptedServer {
public:
    ScriptedServer(const Script& script, const TempDir& dir)
        : script_(script), dir_(dir), thread_([this] { serveAll(); }) {}
    // Connections that never came are made up (and closed at once), so the
    // server's thread ends.
    ~ScriptedServer() {
        while (thread_.joinable() && served_.load() < script_.connections) {
            const int32_t before = served_.load();
            try {
                LoopbackClient poke(port());
            } catch (...) {
                break;
            }
            while (served_.load() == before) std::this_thread::yield();
        }
        join();
    }
    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;

    void join() {
        if (thread_.joinable()) thread_.join();
    }
    uint16_t port() const { return listener_.port(); }
    // Read after join.
    const std::vector<std::string>& openings() const { return openings_; }
    const std::vector<std::string>& offers() const { return offers_; }
    const std::vector<std::string>& received() const { return received_; }

private:
    void serveAll() {
        for (int32_t n = 0; n < script_.connections; ++n) {
            serve();
            ++served_;
        }
    }

    void serve() {
        const int fd = listener_.accept();
        if (fd < 0) return;
        auto* handle = new Ulmaro::SocketHandle();
        handle->setSocket(fd);
        handle->setHost("client");
        const std::unique_ptr<Ulmaro::SocketHandle> socket(handle);
        Ulmaro::Protocol server(socket.get());
        try {
            const std::string opening = server.receiveType();
            openings_.push_back(opening);
            // A server of version 1 has no handler for the opening of version 2.
            if (opening == "FL_TR_BG2_REQ" && !script_.knowsVersion2) return;
            const int version = opening == "FL_TR_BEG_REQ" ? 1 : 2;
            server.sendType(version == 1 ? "FL_TR_BEG_ACK" : "FL_TR_BG2_ACK");
            server.expectType("FL_CL_LG_BREQ");
            server.sendType("FL_CL_LG_BACK");
            for (;;) {
                const std::string tag = server.receiveType();
                if (tag == "FL_CL_LG_EREQ") {
                    server.sendType("FL_CL_LG_EACK");
                    server.expectType("FL_TR_END_REQ");
                    server.sendType("FL_TR_END_ACK");
                    return;
                }
                const size_t index = offers_.size();
                offers_.push_back(tag);
                const Reaction reaction =
                    index < script_.reactions.size() ? script_.reactions[index] : Reaction::Take;
                if (reaction == Reaction::Refuse || reaction == Reaction::WrongOffer) {
                    server.sendType(reaction == Reaction::Refuse ? "FL_DO_NOT_SND" : "FL_ACKNOWLEDZ");
                    continue;
                }
                server.sendType("FL_GO_ON_____");
                if (reaction == Reaction::Vanish) return;
                const std::string target = dir_.file("received" + std::to_string(index));
                if (reaction == Reaction::Nack) {
                    const auto size = static_cast<size_t>(server.receiveScalar());
                    received_.push_back(SocketPair::readUpTo(socket->getSocket(), size));
                    server.sendString("ERROR");
                } else {
                    if (version == 1) {
                        server.receiveFile(target);
                    } else {
                        server.receiveFileV2(target);
                    }
                    received_.push_back(TempDir::read(target));
                }
                server.sendType(reaction == Reaction::Fail         ? "FL_FAILED____"
                                : reaction == Reaction::WrongReply ? "FL_GO_ON_____"
                                                                   : "FL_ACKNOWLEDZ");
            }
        } catch (const Ulmaro::Exception&) {
            // The client ended the conversation.
        }
    }

    const Script script_;
    const TempDir& dir_;
    LoopbackListener listener_;
    std::vector<std::string> openings_;
    std::vector<std::string> offers_;
    std::vector<std::string> received_;
    std::atomic<int32_t> served_{0};
    std::thread thread_;
};

}  // namespace UlmaroTest
