#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <unistd.h>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/Exception.h"
#include "network/FileReceiver.h"
#include "network/Protocol.h"
#include "network/SocketHandle.h"
#include "network/SocketOps.h"
#include "platform/TlsContext.h"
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
    // "FL_GO_ON_____", the file, then the next offer (waited for at most
    // 30 s) before "FL_ACKNOWLEDZ": a sender that waits for the
    // acknowledgement before it offers its next file fails with it.
    TakeAfterNextOffer,
};

struct Script {
    bool knowsVersion2 = true;
    std::vector<Reaction> reactions;  // per offer, counted over all connections; Take beyond the list
    // The offer (counted from 0) the server holds before it answers, until released.
    int32_t holdAt = -1;
    // Offers that come after a refusal wait (at most 30 s) for the refusing
    // connection's closing request, by which its sender has taken the refusal
    // in: how many offers follow a refusal then does not hang on timing.
    bool holdAfterRefusal = false;
};

// A server on a loopback port of its own that speaks the upload
// conversation by its script and keeps what it took, each connection on a
// thread of its own. Header-only, for the test programs that link the
// protocol library.
class ScriptedServer {
public:
    // With a TLS context every connection speaks TLS, the server's side of it.
    ScriptedServer(const Script& script, const TempDir& dir,
                   std::shared_ptr<const Ulmaro::Platform::TlsContext> tls = nullptr)
        : script_(script), dir_(dir), tls_(std::move(tls)), acceptor_([this] { acceptAll(); }) {}
    ~ScriptedServer() {
        release();
        join();
    }
    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;

    // Takes no more connections and waits for those it took to end.
    void join() {
        if (acceptor_.joinable()) {
            stopping_.store(true);
            // The accept waiting for the next connection gets one that ends it.
            try {
                LoopbackClient poke(port());
            } catch (...) {
            }
            acceptor_.join();
        }
        for (std::thread& connection : connections_) {
            if (connection.joinable()) connection.join();
        }
    }
    uint16_t port() const { return listener_.port(); }
    // Waits until the held offer came; then lets it go on.
    void awaitHeld() {
        std::unique_lock<std::mutex> hold(mutex_);
        changed_.wait(hold, [this] { return held_; });
    }
    void release() {
        {
            std::lock_guard<std::mutex> hold(mutex_);
            released_ = true;
        }
        changed_.notify_all();
    }
    // Read after join.
    const std::vector<std::string>& openings() const { return openings_; }
    // Connections whose TLS failed, and those whose TLS resumed a session.
    int32_t refusedHandshakes() const { return refused_; }
    int32_t resumedHandshakes() const { return resumed_; }
    const std::vector<std::string>& offers() const { return offers_; }
    const std::vector<std::string>& received() const { return received_; }
    // The most conversations that were open at once.
    int32_t mostAtOnce() const { return mostAtOnce_; }

private:
    void acceptAll() {
        for (;;) {
            const int fd = listener_.accept();
            if (fd < 0) return;
            if (stopping_.load()) {
                ::close(fd);
                return;
            }
            connections_.emplace_back([this, fd] { serve(fd); });
        }
    }

    // The next offer's number and the reaction the script has for it.
    Reaction nextOffer(const std::string& tag, size_t& index) {
        std::unique_lock<std::mutex> hold(mutex_);
        index = offers_.size();
        offers_.push_back(tag);
        if (static_cast<int32_t>(index) == script_.holdAt) {
            held_ = true;
            changed_.notify_all();
            changed_.wait(hold, [this] { return released_; });
        }
        const Reaction reaction = index < script_.reactions.size() ? script_.reactions[index] : Reaction::Take;
        if (script_.holdAfterRefusal && refusalSent_ && !refusalNoted_) {
            changed_.wait_for(hold, std::chrono::seconds(30), [this] { return refusalNoted_; });
        }
        if (reaction == Reaction::Refuse) refusalSent_ = true;
        return reaction;
    }
    void note(std::vector<std::string>& list, const std::string& text) {
        std::lock_guard<std::mutex> hold(mutex_);
        list.push_back(text);
    }
    void opened(int32_t step) {
        std::lock_guard<std::mutex> hold(mutex_);
        open_ += step;
        if (open_ > mostAtOnce_) mostAtOnce_ = open_;
    }

    void serve(int fd) {
        auto* handle = new Ulmaro::SocketHandle();
        handle->setSocket(fd);
        handle->setHost("client");
        const std::unique_ptr<Ulmaro::SocketHandle> socket(handle);
        if (tls_) {
            Ulmaro::Platform::TlsFailure failure = Ulmaro::Platform::TlsFailure::None;
            std::string why;
            if (Ulmaro::SocketOps::startTls(*socket, tls_, 30000, failure, why) != 0) {
                std::lock_guard<std::mutex> hold(mutex_);
                ++refused_;
                return;
            }
            std::lock_guard<std::mutex> hold(mutex_);
            if (socket->tls()->resumed()) ++resumed_;
        }
        Ulmaro::Protocol server(socket.get());
        try {
            const std::string opening = server.receiveType();
            note(openings_, opening);
            // A server of version 1 has no handler for the opening of version 2.
            if (opening == "FL_TR_BG2_REQ" && !script_.knowsVersion2) return;
            const int version = opening == "FL_TR_BEG_REQ" ? 1 : 2;
            server.sendType(version == 1 ? "FL_TR_BEG_ACK" : "FL_TR_BG2_ACK");
            server.expectType("FL_CL_LG_BREQ");
            server.sendType("FL_CL_LG_BACK");
            opened(1);
            struct Closed {
                ScriptedServer& server;
                ~Closed() { server.opened(-1); }
            } closed{*this};
            // An offer received before the acknowledgement of the file before it.
            std::string early;
            bool refusedHere = false;
            for (;;) {
                const std::string tag = early.empty() ? server.receiveType() : early;
                early.clear();
                if (tag == "FL_CL_LG_EREQ") {
                    if (refusedHere) {
                        {
                            std::lock_guard<std::mutex> hold(mutex_);
                            refusalNoted_ = true;
                        }
                        changed_.notify_all();
                    }
                    server.sendType("FL_CL_LG_EACK");
                    server.expectType("FL_TR_END_REQ");
                    server.sendType("FL_TR_END_ACK");
                    return;
                }
                size_t index = 0;
                const Reaction reaction = nextOffer(tag, index);
                if (reaction == Reaction::Refuse || reaction == Reaction::WrongOffer) {
                    refusedHere = refusedHere || reaction == Reaction::Refuse;
                    server.sendType(reaction == Reaction::Refuse ? "FL_DO_NOT_SND" : "FL_ACKNOWLEDZ");
                    continue;
                }
                server.sendType("FL_GO_ON_____");
                if (reaction == Reaction::Vanish) return;
                const std::string target = dir_.file("received" + std::to_string(index));
                if (reaction == Reaction::Nack) {
                    const auto size = static_cast<size_t>(server.receiveScalar());
                    // Through the connection's buffer: some content may have come with the size.
                    std::string content;
                    while (content.size() < size) {
                        size_t got = 0;
                        const char* bytes = server.receiveArrived(size - content.size(), got);
                        if (got == 0) break;
                        content.append(bytes, got);
                    }
                    note(received_, content);
                    server.sendString("ERROR");
                } else {
                    Ulmaro::FileReceiver(server).receiveAnswered(target, version);
                    note(received_, TempDir::read(target));
                }
                if (reaction == Reaction::TakeAfterNextOffer) {
                    Ulmaro::SocketOps::setIdleTimeout(*socket, 30);
                    early = server.receiveType();
                    Ulmaro::SocketOps::setIdleTimeout(*socket, 0);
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
    const std::shared_ptr<const Ulmaro::Platform::TlsContext> tls_;
    LoopbackListener listener_;
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;  // guards the lists, counts and flags below
    std::condition_variable changed_;
    bool held_ = false;
    bool released_ = false;
    bool refusalSent_ = false;
    bool refusalNoted_ = false;
    int32_t refused_ = 0;
    int32_t resumed_ = 0;
    std::vector<std::string> openings_;
    std::vector<std::string> offers_;
    std::vector<std::string> received_;
    int32_t open_ = 0;
    int32_t mostAtOnce_ = 0;
    // Touched by the acceptor's thread until it is joined.
    std::vector<std::thread> connections_;
    std::thread acceptor_;
};

}  // namespace UlmaroTest
